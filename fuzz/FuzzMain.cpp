// The libFuzzer entry of a fuzz program: it holds exactly one target.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<telvina::fuzz::st_FuzzTarget>& targets = telvina::fuzz::fuzzTargets();
    if (targets.size() != 1) telvina::fuzz::fuzzFail("a fuzz program must hold exactly one target");
    targets.front().run(data, size);
    return 0;
}
