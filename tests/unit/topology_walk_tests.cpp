// The driver's own walk of an endpoint's device topology (the prober that
// finds the host pin and asks it about formats) on the virtual device's
// graphs: the ordinary ones, one whose paths split and join again, and one
// with a loop. Each part is expanded once, the walk ends, and the host pin
// behind the shared parts still answers.

#include <windows.h>
#include <mmdeviceapi.h>

#include "platform/com_ptr.h"
#include "wasapi/audio_device_topology.h"
#include "tests/support/case_label.h"
#include "tests/virtual_device/virtual_audio_system.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using kv::vad::Call;
using kv::vad::Flow;
using kv::vad::TopologyGraph;

// Expansions past which a walk is taken to be going round for ever: from
// then on the device refuses to list neighbours, so the walk ends and the
// count shows it.
constexpr unsigned kRunaway = 100;

struct WalkCase {
    const char* label;
    Flow flow;
    TopologyGraph (*graph)();
    unsigned expansions; // parts whose neighbours the walk lists, once each
};

class TopologyWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(TopologyWalk, ExpandsEachPartOnceAndFindsTheHostPin) {
    const WalkCase& c = GetParam();
    kv::vad::SystemConfig config;
    config.Endpoint(c.flow).topology = c.graph();
    kv::vad::VirtualAudioSystem system(config);
    const Call listing =
        c.flow == Flow::Render ? Call::PartEnumPartsIncoming : Call::PartEnumPartsOutgoing;
    std::atomic<unsigned> listings{0};
    system.SetCallHook([&](Call call, Flow) {
        if (call == listing && ++listings == kRunaway) {
            system.FailFromNowOn(listing, E_FAIL);
        }
    });
    {
        kv::ComPtr<IMMDeviceEnumerator> enumerator;
        ASSERT_EQ(S_OK, system.CreateEnumerator(enumerator.Receive()));
        kv::ComPtr<IMMDevice> endpoint;
        ASSERT_EQ(S_OK,
                  enumerator->GetDefaultAudioEndpoint(c.flow == Flow::Render ? eRender : eCapture,
                                                      eConsole, endpoint.Receive()));

        CAudioDeviceTopology prober;
        prober.InitDataFlow(endpoint.Get());
        EXPECT_EQ(c.flow == Flow::Render, prober.IsRender());
        ASSERT_EQ(1, prober.Init(endpoint.Get()));
        EXPECT_EQ(c.expansions, listings.load()) << "parts expanded by one walk";

        // Stereo is among what the host pin accepts, as the walk of Init
        // found: the answers ask the device nothing more.
        EXPECT_NE(0u, prober.GetSupportChannel() & 0x02u);
        EXPECT_NE(0u, prober.GetFormatSupportMask(0x02u, kv::wasapi::eFormatFlagSet1));
        EXPECT_EQ(c.expansions, listings.load()) << "parts expanded again after Init's walk";
    }
    system.SetCallHook(nullptr);
    EXPECT_EQ(0, system.LiveObjects());
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, TopologyWalk,
    testing::Values(WalkCase{"Render", Flow::Render, TopologyGraph::Render, 7},
                    WalkCase{"Capture", Flow::Capture, TopologyGraph::Capture, 6},
                    WalkCase{"RenderDiamond", Flow::Render, TopologyGraph::RenderDiamond, 6},
                    WalkCase{"RenderCycle", Flow::Render, TopologyGraph::RenderCycle, 7}),
    kv::test::ByLabel());

} // namespace
