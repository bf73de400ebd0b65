#include "driver/running_state.h"

namespace {

constexpr DWORD kLastJoinMs = 5000;

} // namespace

RunningState::RunningState()
    : m_stop(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_answered(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

RunningState::~RunningState() {
    if (!m_thread || OnThread()) {
        return;
    }
    RequestStop();
    if (!Join(kLastJoinMs)) {
        // Closing the events under a thread that still waits on them would
        // hand it a handle that may name something else by then.
        m_stop.Release();
        m_answered.Release();
        m_thread.Release();
    }
}

bool RunningState::Launch(LPTHREAD_START_ROUTINE entry, void* parameter) {
    if (!Ready() || m_thread) {
        return false;
    }
    // The thread keeps the module loaded until its very last instruction,
    // whatever the host does with the object or the DLL meanwhile.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(entry),
                            &module)) {
        return false;
    }
    m_module = module;
    ResetEvent(m_stop.Get());
    ResetEvent(m_answered.Get());
    m_answer.store(0);
    m_started.store(1);
    DWORD threadId = 0;
    m_thread.Reset(CreateThread(nullptr, 0, entry, parameter, 0, &threadId));
    if (!m_thread) {
        m_started.store(0);
        m_module = nullptr;
        FreeLibrary(module);
        return false;
    }
    // The thread notes its id itself as well, before it may call the host.
    m_threadId.store(threadId);
    return true;
}

bool RunningState::RequestStop() {
    const bool wasStarted = m_started.exchange(0) != 0;
    if (wasStarted) {
        SetEvent(m_stop.Get());
    }
    return wasStarted;
}

void RunningState::AnswerStart(bool running) {
    m_answer.store(running ? 1 : -1);
    SetEvent(m_answered.Get());
}

int RunningState::WaitForStartAnswer(DWORD timeoutMs) const {
    if (WaitForSingleObject(m_answered.Get(), timeoutMs) != WAIT_OBJECT_0) {
        return 0;
    }
    return m_answer.load();
}

void RunningState::ThreadEnds() {
    m_started.store(0);
    if (m_answer.load() == 0) {
        AnswerStart(false);
    }
}

bool RunningState::Join(DWORD timeoutMs) {
    if (!m_thread) {
        return true;
    }
    if (OnThread()) {
        return false;
    }
    return WaitForSingleObject(m_thread.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool RunningState::Running() const {
    return m_thread && WaitForSingleObject(m_thread.Get(), 0) == WAIT_TIMEOUT;
}
