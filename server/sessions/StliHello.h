// The STLI hello of a client session: the DeviceInformation mode it asks for, and its reply.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the DeviceInformation field of a hello asks for ("STLI;Version=2;DeviceInformation=Off"):
// true for Standard or Extended, false for Off; nothing when the hello has no such field or its
// value is none of these. line is the hello without its line end; the last such field counts.
std::optional<bool> helloDeviceInformation(std::string_view line);

// The reply to a hello, with its line end. askedFor is what the session's hellos have asked for so
// far; a session that asked for Off is told so, every other one gets the usual reply.
std::string helloReply(std::optional<bool> askedFor);
