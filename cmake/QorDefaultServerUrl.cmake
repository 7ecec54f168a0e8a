# The service address a fresh installation starts with. A release names the
# maker's own address when it is built:
#   cmake -DQOR_DEFAULT_SERVER_URL=https://... ...
# Without it the address lies under the reserved .invalid domain, which never
# resolves, so an unconfigured build cannot send a sign-in anywhere.
if(NOT DEFINED QOR_DEFAULT_SERVER_URL)
  set(QOR_DEFAULT_SERVER_URL "https://qor-sync.invalid" CACHE STRING
    "Service address of a fresh installation (https:// only)")
endif()
# A secure address, and one that is safe to put into a C++ string literal.
if(NOT QOR_DEFAULT_SERVER_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~/%-]*)?$")
  message(FATAL_ERROR "QOR_DEFAULT_SERVER_URL must be an https:// address, not \"${QOR_DEFAULT_SERVER_URL}\"")
endif()
