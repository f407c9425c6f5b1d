// Lines the server sends that many tests compare against.
#pragma once

#include <string>

namespace telvina::test {

inline const std::string helloReply = "error_ind SUCCESS STLI;Version=1;DeviceInformation=Standard\r\n";
inline const std::string httpOkReply = "HTTP/1.1 200 Ok\r\n";

} // namespace telvina::test
