// The serverAllowedClients value and the matching of peer addresses against it. The first line of
// the input is the value; every further line is a peer address as text.
#include "FuzzSupport.h"

#include "AddressList.h"
#include "Config.h"
#include "cClientAdmission.h"

#include <sys/socket.h>

#include <cstring>

using namespace telvina;

namespace {

using telvina::fuzz::fuzzCheck;

int bitsOf(int family) { return family == AF_INET ? 32 : 128; }

bool bitAt(const st_Address& address, int bit) { return (address.bytes[bit / 8] >> (7 - bit % 8)) & 1; }

// The reference match: the same family and the same first prefixLength bits, one bit at a time.
bool referenceContains(const st_AddressRange& range, const st_Address& peer) {
    if (range.base.family != peer.family) return false;
    for (int bit = 0; bit < range.prefixLength; ++bit)
        if (bitAt(range.base, bit) != bitAt(peer, bit)) return false;
    return true;
}

bool referenceAllowed(const std::vector<st_AddressRange>& ranges, const st_Address& peer) {
    for (const st_AddressRange& range : ranges)
        if (referenceContains(range, peer)) return true;
    return false;
}

st_Address withBitFlipped(st_Address address, int bit) {
    address.bytes[bit / 8] ^= static_cast<unsigned char>(0x80u >> (bit % 8));
    return address;
}

// A range holds its base and, at its edges, the address with the last host bit flipped, but not
// the one with the last network bit flipped; its host bits are clear.
void checkRange(const st_AddressRange& range) {
    const int bits = bitsOf(range.base.family);
    fuzzCheck(range.base.family == AF_INET || range.base.family == AF_INET6, "a range of no address family");
    fuzzCheck(range.prefixLength >= 0 && range.prefixLength <= bits, "a prefix length beyond the address");
    for (int bit = range.prefixLength; bit < 128; ++bit)
        fuzzCheck(!bitAt(range.base, bit), "a range's base keeps a host bit");
    fuzzCheck(range.contains(range.base), "a range does not hold its own base");
    if (range.prefixLength < bits)
        fuzzCheck(range.contains(withBitFlipped(range.base, bits - 1)), "a range misses its last host address");
    if (range.prefixLength > 0)
        fuzzCheck(!range.contains(withBitFlipped(range.base, range.prefixLength - 1)),
                  "a range holds an address beyond its network bits");
}

void checkPeer(const std::vector<st_AddressRange>& ranges, const cClientAdmission& admission, std::string_view text) {
    const std::optional<st_Address> peer = parseAddress(text);
    if (!peer) return;
    fuzzCheck(peer->family == AF_INET || peer->family == AF_INET6, "a parsed address of no family");
    const std::optional<st_Address> again = parseAddress(addressText(*peer));
    fuzzCheck(again && *again == *peer, "an address does not read back from its own text");
    const bool allowed = isAllowed(ranges, *peer);
    fuzzCheck(allowed == referenceAllowed(ranges, *peer), "matching disagrees with the bit-by-bit reference");
    fuzzCheck(admission.isAllowed(*peer) == (ranges.empty() ? isLoopback(*peer) : allowed),
              "admission disagrees with the allow-list");
    if (peer->family == AF_INET) {
        // The same peer on a dual-stack socket.
        const std::optional<st_Address> mapped = parseAddress("::ffff:" + addressText(*peer));
        fuzzCheck(mapped && *mapped == *peer, "an IPv4-mapped address is not its IPv4 address");
    }
}

// The reference check costs ranges x 128 bits per peer, and the admission's reading writes one
// message per bad entry; beyond these the input only grows slower.
constexpr std::size_t checkedPeers = 64;
constexpr std::size_t checkedRangeBases = 16;
constexpr std::size_t admittedBadEntries = 8;

} // namespace

TELVINA_FUZZ_TARGET(allow_list) {
    using namespace telvina::fuzz;
    const std::vector<std::string_view> lines = inputLines(data, size);
    const st_AllowList list = parseAllowList(lines.front());
    for (const st_AddressRange& range : list.ranges) checkRange(range);
    for (const std::string& entry : list.badEntries)
        fuzzCheck(!entry.empty() && entry.find(',') == std::string::npos, "a bad entry that is empty or several");
    if (list.badEntries.size() > admittedBadEntries) return;
    Config config;
    config.serverAllowedClients = std::string(lines.front());
    cClientAdmission admission(nullptr);
    {
        cQuietOutput quiet;
        admission.configure(readAccessSettings(config));
    }
    for (std::size_t i = 1; i < lines.size() && i <= checkedPeers; ++i) checkPeer(list.ranges, admission, lines[i]);
    // The ranges' own bases, as a peer would present them.
    for (std::size_t i = 0; i < list.ranges.size() && i < checkedRangeBases; ++i)
        checkPeer(list.ranges, admission, addressText(list.ranges[i].base));
}
