/*
 * Prints the QOR_DEFAULT_SERVER_URL the build defines, followed by a newline.
 */
#include <cstdio>

int main() {
    std::puts(QOR_DEFAULT_SERVER_URL);
}
