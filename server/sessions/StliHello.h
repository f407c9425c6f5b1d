// The STLI hello of a client session: the DeviceInformation mode and the event numbers it asks
// for, and its reply.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvina {

// What the DeviceInformation field of a hello asks for ("STLI;Version=2;DeviceInformation=Off"):
// true for Standard or Extended, false for Off; nothing when the hello has no such field or its
// value is none of these. line is the hello without its line end; the last such field counts.
std::optional<bool> helloDeviceInformation(std::string_view line);

// What the EventNumbers field of a hello asks for ("STLI;EventNumbers=On"): true for On, false for
// Off (any letter case); nothing when the hello has no such field or its value is neither.
std::optional<bool> helloEventNumbers(std::string_view line);

// The reply to a hello, with its line end. askedFor is what the session's hellos have asked for so
// far; a session that asked for Off is told so, every other one gets the usual reply. A session
// that asked for event numbers (epoch set) learns the epoch they count in at the end of the reply.
std::string helloReply(std::optional<bool> askedFor, std::optional<std::string_view> epoch = std::nullopt);

} // namespace telvina
