// The plug-in's STLI client and its call-event dispatch, from load to unload. Both are defined
// here, in this order, so that the client goes first when the plug-in is unloaded: its destructor
// ends the session and joins the receive thread, which calls the dispatch.
#include "STEvents.h"
#include "STPhone.h"

namespace telvina {

STEventDispatch gCallEvents(gClient);
STPhone gClient;

} // namespace telvina
