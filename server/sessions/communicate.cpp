#include "cOpensslServer.h"

// Placeholder: replaced by the STLI session.
void communicate(cOpensslServer*, cClientConnection* connection, std::string) { delete connection; }
