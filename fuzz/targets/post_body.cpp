// A provider's HTTP response as getPostBody reads it.
#include "FuzzSupport.h"

using namespace telvina;

TELVINA_FUZZ_TARGET(post_body) {
    using namespace telvina::fuzz;
    BIO* connection = BIO_new_mem_buf(data, static_cast<int>(size));
    fuzzCheck(connection != nullptr, "BIO_new_mem_buf failed");
    BIO_set_mem_eof_return(connection, 0);
    cFuzzProvider provider;
    std::string body;
    const int32_t statusClass = provider.getPostBody(connection, body);
    fuzzCheck(statusClass >= -1 && statusClass <= 9, "a status class that is not one digit");
    // Only a 2xx response hands on bytes of the response itself.
    if (statusClass == 2)
        fuzzCheck(std::string_view(reinterpret_cast<const char*>(data), size).ends_with(body),
                  "the body is not the end of the response");
    else
        fuzzCheck(!body.empty(), "a response other than 2xx without its fixed text");
    fuzzCheck(BIO_next(connection) == nullptr, "getPostBody left a BIO on the connection");
    BIO_free(connection);
}
