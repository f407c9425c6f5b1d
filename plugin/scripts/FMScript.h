// FMScript: a database script that the plug-in asks the host to run, and the process-wide queue
// of scripts waiting for the host's next idle call.
#pragma once

class FMScript {
public:
    // Hands every queued script to the host, in queue order. Host's thread, idle calls only.
    static void runScheduledScripts();
};
