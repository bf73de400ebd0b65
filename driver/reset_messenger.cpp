#include "driver/reset_messenger.h"

#include "driver/asio.h"
#include "driver/endpoint_notifications.h"
#include "log/log_macro.h"

#include <new>

namespace {

constexpr const char* kName = "ResetMessenger";
// As long as the driver waits for its streaming thread.
constexpr DWORD kJoinMs = 5000;

// What the thread owns: nothing of it belongs to the object that started it.
struct MessengerContext {
    kv::ComPtr<CEndpointNotifications> changes;
    ResetMessenger::AsioMessage asioMessage = nullptr;
    kv::UniqueHandle quit;
    HMODULE module = nullptr;
};

DWORD WINAPI MessengerThread(LPVOID parameter) {
    auto* context = static_cast<MessengerContext*>(parameter);
    const HMODULE module = context->module;
    const HANDLE handles[2] = {context->quit.Get(), context->changes->ChangeEvent()};
    int takesReset = -1;
    for (;;) {
        if (WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0) {
            break;
        }
        // A reset that came due while the host had no buffers, or whose
        // wake an earlier thread took as it ended, is asked for first.
        if (!context->changes->TakeResetDue()) {
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                break;
            }
            continue;
        }
        // Asked when first needed: a host that never meets a change is never
        // bothered, and one that does not take the request never gets it.
        if (takesReset < 0) {
            takesReset = context->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr,
                                              nullptr) == 1
                             ? 1
                             : 0;
        }
        if (takesReset == 0 || WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0) {
            KV_LOG(kName, "reset due, not asked");
            continue;
        }
        KV_LOG(kName, "kAsioResetRequest");
        context->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    delete context;
    FreeLibraryAndExitThread(module, 0);
}

} // namespace

bool ResetMessenger::Start(CEndpointNotifications* changes, AsioMessage asioMessage) {
    Stop();
    if (!changes || !asioMessage) {
        return false;
    }
    m_quit.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    auto* context = new (std::nothrow) MessengerContext;
    if (!m_quit || !context) {
        delete context;
        m_quit.Reset();
        return false;
    }
    context->changes = kv::ComPtr<CEndpointNotifications>::Share(changes);
    context->asioMessage = asioMessage;
    HANDLE quit = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), m_quit.Get(), GetCurrentProcess(), &quit, SYNCHRONIZE,
                         FALSE, 0) ||
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&MessengerThread), &context->module)) {
        if (quit) {
            CloseHandle(quit);
        }
        delete context;
        m_quit.Reset();
        return false;
    }
    context->quit.Reset(quit);
    const HMODULE module = context->module;
    m_thread.Reset(CreateThread(nullptr, 0, &MessengerThread, context, 0, &m_threadId));
    if (!m_thread) {
        KV_LOG(kName, "CreateThread failed %u", static_cast<unsigned>(GetLastError()));
        delete context;
        FreeLibrary(module);
        m_quit.Reset();
        return false;
    }
    return true;
}

void ResetMessenger::Stop() {
    if (!m_thread) {
        return;
    }
    SetEvent(m_quit.Get());
    if (m_threadId != GetCurrentThreadId() &&
        WaitForSingleObject(m_thread.Get(), kJoinMs) != WAIT_OBJECT_0) {
        // A host that blocks inside the request: the thread sends nothing
        // more once it returns, and owns everything it still touches.
        KV_LOG(kName, "thread still in the host");
    }
    m_thread.Reset();
    m_threadId = 0;
    m_quit.Reset();
}
