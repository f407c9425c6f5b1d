// Comparisons of the phone records, used by the reload to find changed phones.
#include "PhoneSettings.h"

#include <tuple>

namespace telvina {

namespace {

// Ties references, not copies: the tuple must not outlive the record. A field missing here would
// not count as a change in operator!=.
auto fieldsOf(const st_HttpRequestOptions& r) {
    return std::tie(r.method, r.resource, r.contentType, r.accept, r.body, r.responseTimeout, r.forwardingTypes);
}

// Every field but actionList, in the order of the record.
auto scalarFieldsOf(const st_PhoneSettings& s) {
    return std::tie(s.ipAddress, s.port, s.tls, s.makeCall, s.answerCall, s.clearConnection, s.transferCall, s.holdCall,
                    s.retrieveCall, s.check, s.services, s.username, s.password, s.kind, s.serverPort, s.serverAddress);
}

} // namespace

bool st_HttpRequestOptions::operator!=(const st_HttpRequestOptions& other) const {
    return fieldsOf(*this) != fieldsOf(other);
}

// Dereferences other without a check, so it must not be null.
bool st_PhoneSettings::operator!=(const st_PhoneSettings* other) const {
    return scalarFieldsOf(*this) != scalarFieldsOf(*other) || !compareActionList(other->actionList);
}

// Position matters: the same actions in another order count as a difference. The size check also
// keeps the index below within both lists.
bool st_PhoneSettings::compareActionList(const std::vector<st_HttpRequestOptions>& list) const {
    if (list.size() != actionList.size()) return false;
    for (size_t i = 0; i < list.size(); ++i)
        if (actionList[i] != list[i]) return false;
    return true;
}

// The pointer leads into this record, so it must not be used once the record is gone or its
// services entry is erased.
const st_HttpRequestOptions* st_PhoneSettings::requestFor(ePhoneRequest kind) const {
    switch (kind) {
        case ePhoneRequest::makeCall:
            return &makeCall;
        case ePhoneRequest::answerCall:
            return &answerCall;
        case ePhoneRequest::clearConnection:
            return &clearConnection;
        case ePhoneRequest::transferCall:
            return &transferCall;
        case ePhoneRequest::holdCall:
            return &holdCall;
        case ePhoneRequest::retrieveCall:
            return &retrieveCall;
        default: {
            // Looked up with find because operator[] would add an empty template, and the method
            // is const.
            auto found = services.find(kind);
            return found == services.end() ? nullptr : &found->second;
        }
    }
}

bool st_PhoneSettings::needsServerAddress() const {
    // A known address ends the test before the text is searched, and a record without a definition
    // needs none.
    return serverAddress.empty() && definition != nullptr && definition->find("$serverUrl") != std::string::npos;
}

} // namespace telvina
