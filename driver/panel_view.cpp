// The driver's side of the control panel: what the dialog (panel/) reads and
// sets of this object, the host call that shows it, and the reset after it.

#include "com/class_factory.h"
#include "driver/korvan_asio2.h"
#include "log/log_macro.h"
#include "panel/buffer_size_text.h"
#include "panel/control_panel.h"
#include "panel/panel_driver.h"

#include <optional>

class KorvanASIO2::PanelView final : public kv::panel::PanelDriver {
public:
    explicit PanelView(KorvanASIO2& driver) : m_driver(driver) {}
    PanelView(const PanelView&) = delete;
    PanelView& operator=(const PanelView&) = delete;

    // The dialog's thread takes it under its own lock: the depth needs no
    // other.
    void LockHostCalls() override {
        if (m_depth++ == 0) {
            m_lock.emplace(m_driver);
        }
    }
    void UnlockHostCalls() override {
        if (--m_depth == 0) {
            m_lock.reset();
        }
    }

    std::uint32_t PreferredMs() const override { return m_driver.ms_dwPreferred; }
    void SetPreferredMs(std::uint32_t ms) override { m_driver.ms_dwPreferred = ms; }
    std::uint32_t PanelRate() const override { return m_driver.m_nSetSampleRate; }
    void SetPanelRate(std::uint32_t rate) override { m_driver.m_nSetSampleRate = rate; }
    int Output16Bit() const override { return m_driver.m_session.output16Bit; }
    int Output24Bit() const override { return m_driver.m_session.output24Bit; }
    bool DsdSupport() const override { return m_driver.AsioDSDSupport != 0; }
    std::uint64_t StreamFrames(std::uint32_t ms, std::uint32_t rate) const override {
        return Frames(m_driver, ms, rate);
    }
    kv::panel::SharedModeCost Mode() const override {
        return kv::panel::SharedModeCost{
            m_driver.m_session.shared,
            m_driver.m_session.outputClient ? m_driver.m_session.sharedOutputLatency : 0,
            m_driver.m_session.inputClient ? m_driver.m_session.sharedInputLatency : 0};
    }

    static std::uint64_t Frames(const KorvanASIO2& driver, DWORD ms, DWORD rate) {
        const bool streams = driver.m_session.outputClient || driver.m_session.inputClient;
        if (!streams || ms != driver.m_session.streamPreferredMs || rate != driver.m_nSampleRate) {
            return 0;
        }
        return driver.m_bufferSize;
    }

private:
    KorvanASIO2& m_driver;
    int m_depth = 0;
    std::optional<HostCallLock> m_lock;
};

ASIOError KV_ASIO_CALL KorvanASIO2::controlPanel() {
    // The host may release this object from inside the dialog or the reset
    // request and then free its unused libraries: the DLL stays mapped until
    // this call has returned into the host.
    const CServerLock serverLock;
    PanelView view(*this);
    if (RunControlPanel(view, this, m_sysHandle) == ControlPanelEnd::Closed) {
        BeforeReset(this);
    }
    // Nothing of this object is touched from here: the host may have
    // destroyed it in answer to the reset request.
    return ASE_SUCCESS;
}

void KorvanASIO2::BeforeReset(KorvanASIO2* driver) {
    KV_LOG("KorvanASIO2::BeforeReset");
    if (!driver) {
        return;
    }
    // Everything is taken before the first message, and the lock left: a
    // host that resets at once disposes the buffers, and may release the
    // driver, inside it.
    ResetMessenger::AsioMessage asioMessage = nullptr;
    std::int32_t size = 0;
    {
        const HostCallLock lock(*driver);
        const ASIOCallbacks* const callbacks = driver->HostCallbacks();
        if (!callbacks || !callbacks->asioMessage) {
            return;
        }
        asioMessage = callbacks->asioMessage;
        // The streams' own size where they were made for the chosen
        // duration, as the panel showed it; the arithmetic for any other.
        const DWORD ms = driver->ms_dwPreferred;
        const DWORD rate = driver->m_nSetSampleRate;
        size = kv::panel::SaturateInt32(
            kv::panel::ComputeBufferSizeText(ms, rate, false, PanelView::Frames(*driver, ms, rate))
                .samples);
    }
    asioMessage(kAsioBufferSizeChange, size, nullptr, nullptr);
    asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}
