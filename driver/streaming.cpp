#include "driver/korvan_asio2.h"

#include "log/debug_log.h"

// The streaming thread itself joins with the period loop; until then `start`
// has nothing to run and says so.
ASIOError STDMETHODCALLTYPE KorvanASIO2::start() {
    CDebugLog::Print("%s %d", "KorvanASIO2::start", __LINE__);
    return ASE_NotPresent;
}

ASIOError STDMETHODCALLTYPE KorvanASIO2::stop() {
    constexpr const char* kName = "KorvanASIO2::stop";
    CDebugLog::Print("%s %d", kName, __LINE__);
    if (!m_bInitialized) {
        CDebugLog::Print("%s %d end of stop, ASE_NotPresent", kName, __LINE__);
        return ASE_NotPresent;
    }
    if (m_bStarted.exchange(0) != 0) {
        CDebugLog::Print("%s %d", kName, __LINE__);
        return ASE_OK;
    }
    CDebugLog::Print("%s %d end of stop, already stop", kName, __LINE__);
    return ASE_OK;
}

void KorvanASIO2::WaitForStreamingThread() {
    if (m_hPlayThread) {
        WaitForSingleObject(m_hPlayThread.Get(), 5000);
    }
}
