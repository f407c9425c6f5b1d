// A second network for a test: a network namespace that the test makes and removes itself, joined
// to this machine's namespace by a veth pair, this side 10.203.N.1/24, the namespace's side
// 10.203.N.2/24. N is one that no address or route of this machine uses; an "unreachable" route
// for the subnet holds it (and keeps every packet for it here) until connect() makes the link.
// Needs root and the ip tool; available() is false otherwise, and the test skips.
//
// One test thread uses an object; it has no lock. The destructor removes the namespace (and with
// it the veth pair) and the route, whatever the test did.
#pragma once

#include <string>
#include <vector>

namespace telvina::test {

class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool available() const { return problem.empty(); }
    // Why the namespace could not be made.
    const std::string& why() const { return problem; }

    // Makes the veth pair, gives both sides their addresses and removes the unreachable route;
    // false when that fails.
    bool connect();

    std::string hostAddress() const;  // this machine's side, 10.203.N.1
    std::string innerAddress() const; // the namespace's side, 10.203.N.2
    // The command that runs command (its program as a full path) inside the namespace.
    std::vector<std::string> inside(const std::vector<std::string>& command) const;

private:
    std::string subnet() const; // 10.203.N.0/24

    std::string ipTool; // full path of ip
    std::string name;
    int third = -1; // N
    bool routeHeld = false;
    bool made = false;
    std::string problem;
};

} // namespace telvina::test
