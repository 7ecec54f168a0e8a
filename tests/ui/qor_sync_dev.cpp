// Runs the application without the host program.
#include "ui/qor_sync_app.h"

int main(int argc, char** argv) {
    return qor::runApp(argc, argv);
}
