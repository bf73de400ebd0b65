/*
 * Looks up an installed driver by its exact name, creates it and hands the new reference to the
 * caller's smart pointer.
 */
#include "tests/support/registered_driver.h"

#include "tools/asio_driver_list.h"

#include <string>

namespace kv::test {

HRESULT CreateRegisteredDriver(kv::ComPtr<IASIO>& driver, const char* name) {
    driver.Reset();
    for (const InstalledDriver& entry : ListInstalledDrivers()) {
        if (entry.name == name) {
            IASIO* raw = nullptr;
            const HRESULT hr = CreateInstalledDriver(entry, &raw);
            if (hr == S_OK && raw) {
                driver = kv::ComPtr<IASIO>::Adopt(raw);
            }
            // Success without an object becomes E_POINTER, so a caller that sees S_OK can use
            // driver.
            return hr == S_OK && !raw ? E_POINTER : hr;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

} // namespace kv::test
