/*
 * Defines the lcPage logging category, which logging rules address as "qor.page".
 */
#include "page/page_log.h"

Q_LOGGING_CATEGORY(lcPage, "qor.page")
