#pragma once

// The ASIO host contract as this driver speaks it: types, codes, selectors,
// records and the IASIO table. Layouts follow the published standard; the
// static_asserts below pin every size and offset a host relies on.

#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <cstdint>

using ASIOError = std::int32_t;
using ASIOBool = std::int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = std::int32_t;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// 64-bit quantities as two unsigned 32-bit halves, high half first.
struct ASIOSamples {
    std::uint32_t hi;
    std::uint32_t lo;
};
using ASIOTimeStamp = ASIOSamples;

enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

enum : ASIOSampleType {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTLastEntry = 41,
};

// asioMessage selectors the driver sends.
enum : std::int32_t {
    kAsioSelectorSupported = 1,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
};

// future() selectors the driver answers.
enum : std::int32_t {
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

using ASIOIoFormatType = std::int32_t;
enum : ASIOIoFormatType {
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    std::int32_t channelNum;
    void* buffers[2];
};

struct ASIOChannelInfo {
    std::int32_t channel;
    ASIOBool isInput;
    ASIOBool isActive;
    std::int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOClockSource {
    std::int32_t index;
    std::int32_t associatedChannel;
    std::int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

// Never built or read by the driver: it does not call bufferSwitchTimeInfo.
struct ASIOTime;

struct ASIOCallbacks {
    void (*bufferSwitch)(std::int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    std::int32_t (*asioMessage)(std::int32_t selector, std::int32_t value, void* message,
                                double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, std::int32_t doubleBufferIndex,
                                      ASIOBool directProcess);
};

// IASIO's own methods use the member-function convention of the platform's
// main compiler, the one hosts are built with: on 32-bit x86 `this` travels in
// ECX and the callee pops the arguments. GCC must be told; x64 has a single
// convention. The IUnknown methods stay stdcall, as COM defines them, and the
// host's callbacks are plain cdecl functions.
#if defined(__GNUC__) && defined(__i386__)
#define KV_ASIO_CALL __attribute__((thiscall))
#else
#define KV_ASIO_CALL
#endif

// The driver's interface; a host asks for it with the driver's CLSID as the
// interface id. Slot order is the contract.
struct IASIO : public IUnknown {
    virtual ASIOBool KV_ASIO_CALL init(void* sysHandle) = 0;
    virtual void KV_ASIO_CALL getDriverName(char* name) = 0;
    virtual std::int32_t KV_ASIO_CALL getDriverVersion() = 0;
    virtual void KV_ASIO_CALL getErrorMessage(char* string) = 0;
    virtual ASIOError KV_ASIO_CALL start() = 0;
    virtual ASIOError KV_ASIO_CALL stop() = 0;
    virtual ASIOError KV_ASIO_CALL getChannels(std::int32_t* numInputChannels,
                                               std::int32_t* numOutputChannels) = 0;
    virtual ASIOError KV_ASIO_CALL getLatencies(std::int32_t* inputLatency,
                                                std::int32_t* outputLatency) = 0;
    virtual ASIOError KV_ASIO_CALL getBufferSize(std::int32_t* minSize, std::int32_t* maxSize,
                                                 std::int32_t* preferredSize,
                                                 std::int32_t* granularity) = 0;
    virtual ASIOError KV_ASIO_CALL canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError KV_ASIO_CALL getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError KV_ASIO_CALL setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError KV_ASIO_CALL getClockSources(ASIOClockSource* clocks,
                                                   std::int32_t* numSources) = 0;
    virtual ASIOError KV_ASIO_CALL setClockSource(std::int32_t reference) = 0;
    virtual ASIOError KV_ASIO_CALL getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError KV_ASIO_CALL getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError KV_ASIO_CALL createBuffers(ASIOBufferInfo* bufferInfos,
                                                 std::int32_t numChannels, std::int32_t bufferSize,
                                                 ASIOCallbacks* callbacks) = 0;
    virtual ASIOError KV_ASIO_CALL disposeBuffers() = 0;
    virtual ASIOError KV_ASIO_CALL controlPanel() = 0;
    virtual ASIOError KV_ASIO_CALL future(std::int32_t selector, void* opt) = 0;
    virtual ASIOError KV_ASIO_CALL outputReady() = 0;

protected:
    ~IASIO() = default;
};

static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*));
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOClockSource) == 48 && offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));
