#include "tests/sim/sim_trust.h"

#include <softpub.h>
#include <wintrust.h>

#include <algorithm>

namespace kv::sim {
namespace {

const GUID kVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

} // namespace

LONG SimTrust::WinVerifyTrust(HWND, GUID* action, LPVOID data) {
    ++m_trustChecks;
    const auto* trust = static_cast<const WINTRUST_DATA*>(data);
    if (!action || !IsEqualGUID(*action, kVerifyV2) || !trust ||
        trust->cbStruct != sizeof(WINTRUST_DATA) || trust->dwUnionChoice != WTD_CHOICE_FILE ||
        !trust->pFile || !trust->pFile->pcwszFilePath) {
        return TRUST_E_PROVIDER_UNKNOWN;
    }
    // A host must never see a trust dialog.
    if (trust->dwUIChoice != WTD_UI_NONE) {
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    char path[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, 0, trust->pFile->pcwszFilePath, -1, path, MAX_PATH, nullptr,
                        nullptr);
    const Bytes* file = m_files.FileAt(path);
    if (!file) {
        return static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    const bool signedImage =
        std::find(m_trusted.begin(), m_trusted.end(), *file) != m_trusted.end();
    return signedImage ? ERROR_SUCCESS : TRUST_E_NOSIGNATURE;
}

} // namespace kv::sim
