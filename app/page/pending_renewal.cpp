// Gives the renewal record a home for its meta-object code.
#include "page/pending_renewal.h"
