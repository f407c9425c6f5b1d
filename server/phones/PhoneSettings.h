// One phone's settings and request templates, as its phone entry and definition file give them.
//
// Plain records: copied between threads, never shared, except a definition text, which no one changes.
#pragma once

#include "PhoneWords.h"
#include "TlsClientSettings.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace telvina {

// The kind of a phone whose definition file name gives no word.
inline const char* const unknownDeviceKind = "unknown";

struct st_HttpRequestOptions {
    std::string method;
    std::string resource;
    std::string contentType;
    std::string accept;
    std::string body;
    uint32_t responseTimeout = 0;
    // What "$forwardingType" becomes for each type ("immediate", "busy", "noAnswer"); empty: the
    // type's own word. A type missing from a map that is not empty is one the phone cannot do.
    std::map<std::string, std::string> forwardingTypes = {};

    bool operator!=(const st_HttpRequestOptions& other) const;
    bool operator==(const st_HttpRequestOptions& other) const = default;
};

struct st_PhoneSettings {
    std::string ipAddress;
    std::string port;
    st_TlsClientSettings tls; // the definition's protocol word; the configuration's trust
    st_HttpRequestOptions makeCall;
    st_HttpRequestOptions answerCall;
    st_HttpRequestOptions clearConnection;
    st_HttpRequestOptions transferCall;
    st_HttpRequestOptions holdCall;
    st_HttpRequestOptions retrieveCall;
    // What the periodic phone check sends besides its connect; empty method: the connect only.
    st_HttpRequestOptions check;
    // The requests of the further services that the definition has, by kind.
    std::map<ePhoneRequest, st_HttpRequestOptions> services;
    std::vector<st_HttpRequestOptions> actionList;
    std::string username;
    std::string password;
    std::string kind = unknownDeviceKind; // the definition file's name as one word (deviceKindOf)
    // The definition file's text as written, shared by the phones that name the file, so that it
    // can be read again with another address of this server in its "$serverUrl".
    std::shared_ptr<const std::string> definition;
    std::string serverPort;    // the port in this phone's "$serverUrl"
    std::string serverAddress; // the host in this phone's "$serverUrl"; empty while it is not known

    bool operator!=(const st_PhoneSettings* other) const;
    bool compareActionList(const std::vector<st_HttpRequestOptions>& list) const;
    // The request template of a call-control kind; null for none and for a service the definition
    // does not have.
    const st_HttpRequestOptions* requestFor(ePhoneRequest kind) const;
    // True when the definition reports to "$serverUrl" and the address in it is not known yet.
    bool needsServerAddress() const;
};

// The phones by extension.
using PhoneTable = std::unordered_map<std::string, st_PhoneSettings>;

} // namespace telvina
