/*
 * Seals and opens byte strings with the Windows data protection calls. Both public functions run
 * through one helper and differ only in direction; false means the Windows call failed, and the
 * output string then keeps its old content.
 */
#include "dpapi.h"

#include <windows.h>

#include <dpapi.h>

namespace qor::win {

namespace {

bool transform(const std::string& in, std::string& out, bool protect) {
    DATA_BLOB input{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB output{0, nullptr};
    const BOOL ok = protect ? CryptProtectData(&input, L"QOR Sync Manager", nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &output)
                            : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
        return false;
    }
    // Windows allocates the output blob, so it is copied by length, zero bytes included, and then
    // released with LocalFree.
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    LocalFree(output.pbData);
    return true;
}

} // namespace

bool dpapiProtect(const std::string& plain, std::string& sealed) {
    return transform(plain, sealed, true);
}

bool dpapiUnprotect(const std::string& sealed, std::string& plain) {
    return transform(sealed, plain, false);
}

} // namespace qor::win
