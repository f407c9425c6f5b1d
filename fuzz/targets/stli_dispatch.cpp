// The plug-in's dispatch of what an STLI server sends: chunks joined into lines, raw patterns and
// call events. The first byte picks the chunk length, whether an overlong unfinished line comes
// first and whether the connection drops at the end.
#include "FuzzSupport.h"

#include "FMScript.h"
#include "STEvents.h"
#include "STRawEvents.h"

using namespace telvina;

namespace {

fmx::Text hostText(const char* text) {
    fmx::Text value;
    value.Assign(text, fmx::kEncodingUTF8);
    return value;
}

// Devices 201 and 305 are monitored and have a script for every event kind; two raw patterns
// are set. The scripts and patterns are set once (dispatch only reads them); the call states and
// the unfinished line start afresh with each input. The client never connects: a device's first
// script asks for monitoring in vain, and its entry stays.
void resetClient(STPhone& phone, STEventDispatch& dispatch) {
    static const bool scriptsSet = [&dispatch] {
        for (const char* device : {"201", "305", ""})
            for (int event = 0; event < kEventKinds; ++event)
                dispatch.installEvent(SString(device), event, hostText(gEventNames[event]), hostText("Calls"));
        FMScript raw(hostText("Raw"), hostText("Calls"));
        STRawEvents::pluginRawEvents().setScriptForPattern(raw, "Delivered (\\d+) .*");
        STRawEvents::pluginRawEvents().setScriptForPattern(raw, "(?i)error_ind \\w+ .*");
        return true;
    }();
    (void)scriptsSet;
    STMonitoredDevices& devices = phone.monitoredDevices();
    devices.clear();
    devices.add("201");
    devices.add("305");
    dispatch.connectionLost();
}

void dropQueuedScripts() {
    SMutexLocker hold(FMScript::schedulingMutex);
    FMScript::scheduledScripts.clear();
}

// A line received on a new connection runs the raw pattern's script with itself: nothing that the
// connection before left unfinished is joined to it.
bool nextConnectionStartsAfresh(STEventDispatch& dispatch) {
    static const std::string line = "Delivered 305 newCall 305 777 305 \"\"";
    static const std::string received = line + "\r\n";
    dropQueuedScripts();
    NewMessagesReader(received.data(), static_cast<int>(received.size()), &dispatch);
    SMutexLocker hold(FMScript::schedulingMutex);
    for (const FMScript& script : FMScript::scheduledScripts)
        if (script.getParameter().GetAsText() == hostText(line.c_str())) return true;
    return false;
}

} // namespace

TELVINA_FUZZ_TARGET(stli_dispatch) {
    using namespace telvina::fuzz;
    if (size == 0) return;
    static STPhone phone;
    static STEventDispatch dispatch(phone);
    resetClient(phone, dispatch);
    auto deliver = [](const char* bytes, size_t length, size_t chunkLength) {
        for (size_t at = 0; at < length; at += chunkLength) {
            NewMessagesReader(bytes + at, static_cast<int>(std::min(chunkLength, length - at)), &dispatch);
        }
    };
    if (data[0] & 0x40) {
        // An unfinished line beyond the limit first, in chunks as large as the session reads.
        static const std::string overlong(kMaxPendingLine + 4000, 'x');
        deliver(overlong.data(), overlong.size(), 2048);
    }
    deliver(reinterpret_cast<const char*>(data) + 1, size - 1, 1 + (data[0] & 0x3f) * 4);
    if (data[0] & 0x80) {
        DisconnectReader(nullptr, 0, &dispatch);
        fuzzCheck(nextConnectionStartsAfresh(dispatch), "an unfinished line outlives its connection");
    }
    dropQueuedScripts();
}
