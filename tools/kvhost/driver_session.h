#pragma once

#include "platform/com_ptr.h"
#include "driver/asio.h"

#include <string>
#include <utility>

const char* AsioErrorName(ASIOError error);

// One installed driver, created through COM and initialised as a host does.
// Every failure is reported on stderr in one form, naming the driver, the
// call and its result, so that a user sees at once which step refused:
//   kvhost: Korvan ASIO: start() failed: ASE_NotPresent (-1000)
class DriverSession {
public:
    DriverSession() = default;
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    // `wanted` empty: the first driver listed. False after reporting why.
    bool Open(const std::string& wanted);

    // Takes a driver created some other way (a test's fake, a host that
    // already has one); it must be initialised.
    void Attach(const std::string& name, kv::ComPtr<IASIO> asio) {
        m_name = name;
        m_asio = std::move(asio);
    }

    IASIO* operator->() const { return m_asio.Get(); }
    IASIO* Get() const { return m_asio.Get(); }
    const std::string& Name() const { return m_name; }

    // True for ASE_OK (and ASE_SUCCESS); otherwise reports and returns false.
    bool Check(const char* call, ASIOError result) const;
    // Reports a failure that is not an ASIOError; `detail` completes the line.
    void Report(const char* call, const std::string& detail) const;
    // Reports a fault that no single call returned.
    void Say(const std::string& text) const;

private:
    std::string m_name;
    kv::ComPtr<IASIO> m_asio;
};
