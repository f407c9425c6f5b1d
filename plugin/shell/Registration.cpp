/*
 * Holds the table of the plug-in's functions and registers each row with the host as a calculation
 * function and, where the row names one, as a script step. RegisterExternalFunctions walks the
 * table forwards and unregisterRows walks it backwards, so a failed start and a normal shutdown
 * take things back the same way. Names and prototypes come from the string table through
 * ReadString, which needs gHostLink filled beforehand. The host's extensionVersion decides whether
 * documentation and steps are offered, and the inline documentation switch is read at the moment
 * of registering.
 */
#include "Registration.h"

#include "FMUtils.h"
#include "PhoneFunctions.h"
#include "PluginStrings.h"

#include <string>
#include <vector>

namespace telvina {

namespace {

// Both limits are compared with the host's extensionVersion: at 56 a host gets documented
// prototypes (if the switch is on) but no script steps, and from 57 it gets both.
constexpr fmx::int16 kFirstDocumentedVersion = 55;
constexpr fmx::int16 kFirstScriptStepVersion = 57;
// This base and the next are added to functionId: function 5 has script step 205 and its prototype
// in string 105.
constexpr fmx::int16 kStepIdBase = 200;
constexpr int kPrototypeStringBase = 100;
// Counts UTF-16 units. The longest prototype that ReadString delivers here has 1022 units, and a
// longer one reads as empty. The documentation is appended afterwards and does not count towards
// this.
constexpr fmx::uint32 kPrototypeCapacity = 1024;

// Whether prototypes carry their documentation; host's thread only.
bool g_isInlineDocOn = true;

// One parameter of a script step; its id in the step's definition is its position in the row's
// list.
struct st_StepParameter {
    const char* label;
    // When false, the showinline attribute is left out altogether, as for the timeout of Phone
    // Connect.
    bool showInline;
};

struct st_FunctionRow {
    // Unique in the table, because the step id and the number of the prototype string are both
    // derived from it.
    fmx::int16 functionId;
    fmx::ExtPluginFunction entry;
    fmx::int16 minParameters;
    // -1 sets no upper limit, so with a minimum of 0 the host accepts a call with any number of
    // parameters.
    fmx::int16 maxParameters;
    const char* stepName; // empty: the function has no script step
    std::vector<st_StepParameter> stepParameters;
    // Each entry becomes one line, and an empty entry a blank line. No entry may contain the
    // characters that close a C comment, since the whole list is wrapped in one.
    std::vector<const char*> documentation;
};

const std::vector<st_FunctionRow>& registrationTable() {
    // Built on the first call and kept until the process ends, so registering and removing work
    // from the same rows.
    static const std::vector<st_FunctionRow> table = {
        {1,
         Phone_Version,
         1,
         1,
         "",
         {},
         {"Get version of Plug-In in format based on versionFormat parameter", "",
          "versionFormat - possibleValues: \"long\", \"short\", \"platform\" or \"autoupdate\"", "",
          "Result is string containing version of Plug-In"}},
        {3,
         Phone_Connect,
         0,
         -1,
         "Phone Connect",
         {{"serverIP", true}, {"serverPort", true}, {"timeout", false}},
         {"Connect to TeamCall or Telvina Server", "", "serverIP - IPv4 address of server", "serverPort - port number",
          "timeout - seconds (float, at most 60)", "", "Result is 0 for success or an error code"}},
        {4,
         Phone_Disconnect,
         0,
         -1,
         "Phone Disconnect",
         {},
         {"Disconnect from TeamCall or Telvina Server", "", "Result is 0 for success or an error code"}},
        {5,
         Phone_Dial,
         0,
         -1,
         "Phone Dial",
         {{"localDevice", true}, {"calledDirectoryNumber", true}},
         {"localDevice - number of local device", "calledDirectoryNumber - number of local device", "",
          "Result is 0 for success or an error code"}},
        {6,
         Phone_Answer,
         0,
         -1,
         "Phone Answer",
         {{"localDevice", true}},
         {"Answer incoming call", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {7,
         Phone_Reject,
         0,
         -1,
         "",
         {},
         {"Reject incoming call", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {8,
         Phone_HangUp,
         0,
         -1,
         "Phone HangUp",
         {{"localDevice", true}},
         {"Hang up incoming call", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {9,
         Phone_SetScriptEvent,
         0,
         -1,
         "Phone Set Script Event",
         {{"localDevice", true}, {"event", true}, {"scriptName", true}},
         {"Set FileMaker script to be performed for certain event", "", "localDevice - number of local device",
          "event - possible values are: \"onIncomingCall\", \"onAnswerCall\", \"onHangUp\", \"onCalling\", "
          "\"onConference\", \"onDeflect\", \"onDoNotDisturb\", \"onForwarding\"",
          "scriptName - name of FileMaker script to be performed", "", "Result is 0 for success or an error code"}},
        {10,
         Phone_Get,
         0,
         -1,
         "",
         {},
         {"Get values from plugin", "",
          "what - possible values: \"lastError\", \"lastErrorMessage\", \"log\", \"serverStatus\", "
          "\"monitoredDevices\", \"serverResponseTimeout\", \"serverCommunicationDelay\", \"inlineDocumentation\", "
          "\"serverTls\", \"serverTlsCAFile\", \"serverTlsCertificateFile\", \"serverTlsKeyFile\", "
          "\"skippedPatterns\", \"droppedScripts\"",
          "", "Result is requested value or error code"}},
        {11,
         Phone_Set,
         0,
         -1,
         "Phone Set Option",
         {{"what", true}, {"newValue", true}},
         {"Set values in sound or plugin", "",
          "what - \"serverResponseTimeout\", \"serverCommunicationDelay\", \"inlineDocumentation\", "
          "\"serverTls\", \"serverTlsCAFile\", \"serverTlsCertificateFile\", \"serverTlsKeyFile\", "
          "\"skippedPatterns\", \"droppedScripts\"",
          "newValue - for \"inlineDocumentation\" possible values are \"yes\" or \"no\", for "
          "\"serverResponseTimeout\" and \"serverCommunicationDelay\" is possible value number, for "
          "\"serverTls\" \"on\" or \"off\", for the TLS files a path (empty: none; an empty "
          "\"serverTlsCAFile\" trusts the system's authorities)",
          "", "Result is state of required parameter of \"?\""}},
        {12,
         Phone_RawCommand,
         0,
         -1,
         "Phone Send Raw Command",
         {{"commandString", true}},
         {"Send command to server in raw form", "", "commandString - string containing command", "",
          "Result is 0 for success or an error code"}},
        {13,
         Phone_SetScriptRawEvent,
         0,
         -1,
         "Phone Set Script Raw Event",
         {{"pattern", true}, {"scriptName", true}},
         {"Set FileMaker script to be performed when given pattern is received from server", "",
          "pattern - regular expression", "scriptName - name of FileMaker script to be performed", "", "",
          "Result is 0 for success or an error code"}},
        {14,
         Phone_Consult,
         0,
         -1,
         "",
         {},
         {"Put the call on hold and call another number (consultation call)", "",
          "localDevice - number of local device", "calledDirectoryNumber - number to call", "",
          "Result is 0 for success or an error code"}},
        {15,
         Phone_Alternate,
         0,
         -1,
         "",
         {},
         {"Switch between the held call and the active call", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {16,
         Phone_Reconnect,
         0,
         -1,
         "",
         {},
         {"End the active call and take back the held call", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {17,
         Phone_Conference,
         0,
         -1,
         "",
         {},
         {"Join the held call and the active call in a conference", "", "localDevice - number of local device", "",
          "Result is 0 for success or an error code"}},
        {18,
         Phone_Transfer,
         0,
         -1,
         "",
         {},
         {"Transfer the call to another number in one step", "", "localDevice - number of local device",
          "calledDirectoryNumber - number to transfer the call to", "", "Result is 0 for success or an error code"}},
        {19,
         Phone_Deflect,
         0,
         -1,
         "",
         {},
         {"Send the ringing call on to another number", "", "localDevice - number of local device",
          "calledDirectoryNumber - number to send the call to", "", "Result is 0 for success or an error code"}},
        {20,
         Phone_SetDoNotDisturb,
         0,
         -1,
         "",
         {},
         {"Switch do not disturb on or off", "", "localDevice - number of local device",
          "state - 1 or \"on\", 0 or \"off\"", "", "Result is 0 for success or an error code"}},
        {21,
         Phone_SetForwarding,
         0,
         -1,
         "",
         {},
         {"Forward calls to another number, or stop forwarding them", "", "localDevice - number of local device",
          "type - possible values are: \"immediate\", \"busy\", \"noAnswer\"",
          "number - number to forward calls to; empty turns forwarding off", "",
          "Result is 0 for success or an error code"}},
        {22,
         Phone_SendDigits,
         0,
         -1,
         "",
         {},
         {"Send tones on the call, such as a code for a voice menu", "", "localDevice - number of local device",
          "digits - the digits 0 to 9, * and #", "", "Result is 0 for success or an error code"}},
    };
    return table;
}

fmx::Text utf8Text(const std::string& bytes) {
    fmx::Text text;
    text.Assign(bytes.c_str(), fmx::kEncodingUTF8);
    return text;
}

// The documentation as a C comment on lines of its own.
fmx::Text documentationText(const st_FunctionRow& row) {
    std::string text = "\n/*\n";
    for (const char* line : row.documentation) text.append(line).append("\n");
    return utf8Text(text + "*/");
}

// The step's definition: the result target, then one calculation parameter per row entry.
fmx::Text stepDefinition(const st_FunctionRow& row) {
    const std::string target = "<parameter type=\"target\" label=\"Result\"/>";
    // A step without parameters, such as Phone Disconnect, still gets the target that takes its
    // result.
    if (row.stepParameters.empty()) return utf8Text("<pluginstep>" + target + "</pluginstep>");
    const std::string elementIndent(49, ' ');
    std::string xml = "<pluginstep>" + elementIndent + target;
    for (std::size_t i = 0; i < row.stepParameters.size(); ++i) {
        const st_StepParameter& p = row.stepParameters[i];
        // Ids count from 0: for Phone Connect, serverIP is 0, serverPort 1 and timeout 2, so
        // inserting or reordering entries renumbers those behind them. Labels go in unescaped and
        // must not contain a double quote, an ampersand or a less-than sign.
        xml += elementIndent + "<parameter id=\"" + std::to_string(i) + "\" type=\"calc\" label=\"" + p.label + "\"" +
               (p.showInline ? " showinline=\"true\"" : "") + "/>";
    }
    return utf8Text(xml + std::string(45, ' ') + "</pluginstep>");
}

// The prototype from the string table, and the name: the prototype up to its first "(".
void loadPrototype(fmx::int16 functionId, fmx::Text& name, fmx::Text& prototype) {
    std::u16string buffer(kPrototypeCapacity, u'\0');
    // A missing or overlong entry leaves the buffer empty, and then both name and prototype come
    // out empty.
    ReadString(buffer.data(), kPrototypeCapacity, kPrototypeStringBase + functionId);
    prototype.AssignUnicode(buffer.c_str());
    // The name starts as a full copy and loses everything from the bracket on: a prototype "F( a ;
    // b )" gives the name "F". Without a bracket the name stays equal to the whole prototype.
    name.SetText(prototype);
    fmx::Text open;
    open.Assign("(");
    const fmx::uint32 at = name.Find(open, 0);
    if (at != fmx::kNotFound) name.DeleteText(at);
}

fmx::errcode registerFunction(fmx::int16 functionId, fmx::int16 minParameters, fmx::int16 maxParameters,
                              fmx::uint32 flags, fmx::ExtPluginFunction entry, const fmx::Text* documentation) {
    fmx::Text name;
    fmx::Text prototype;
    loadPrototype(functionId, name, prototype);
    // Appended only after the name has been cut out, so that a bracket in the documentation cannot
    // be taken for the prototype's. A null pointer means the plain form was asked for.
    if (documentation && isInlineDocOn()) prototype.AppendText(*documentation);
    return fmx::ExprEnv::RegisterExternalFunction(PluginId(), functionId, name, prototype, minParameters, maxParameters,
                                                  flags, entry);
}

void registerRowFunction(const st_FunctionRow& row, fmx::int16 extensionVersion) {
    // The version alone chooses the form here; on newer hosts the switch can still make
    // registerFunction leave the documentation out.
    if (extensionVersion >= kFirstDocumentedVersion)
        RegisterExternalFunctionEx(row.functionId, row.minParameters, row.maxParameters,
                                   fmx::kFunctionFlagsAllDialogsAndServer, row.entry, documentationText(row));
    else
        RegisterExternalFunction(row.functionId, row.minParameters, row.maxParameters,
                                 fmx::kFunctionFlagsAllDialogsAndServer, row.entry);
}

fmx::errcode registerRowStep(const st_FunctionRow& row, fmx::int16 extensionVersion) {
    // Without a step name the definition stays empty as well, and RegisterCustomScriptStep answers
    // 0 without asking the host, so such a row does not stop the registration.
    const bool hasStep = *row.stepName != '\0';
    return RegisterCustomScriptStep(extensionVersion, kStepIdBase + row.functionId, utf8Text(row.stepName),
                                    hasStep ? stepDefinition(row) : fmx::Text(), fmx::Text(), row.entry);
}

// Removes rows [0, end) newest first: each row's function, then its step.
void unregisterRows(std::size_t end) {
    const auto& table = registrationTable();
    // The index is tested before it is lowered, so an end of 3 visits rows 2, 1 and 0, and an end
    // of 0 visits none. Testing an unsigned index for i >= 0 would never end the loop.
    for (std::size_t i = end; i-- > 0;) {
        UnRegisterExternalFunction(table[i].functionId);
        UnregisterCustomScriptStep(kStepIdBase + table[i].functionId);
    }
}

} // namespace

// The register and unregister calls below all pass this id, so a removal addresses the same
// entries that were registered. It has to equal the first four characters of kOptions in
// PluginEntry.cpp.
fmx::QuadChar PluginId() { return fmx::QuadChar('T', 'L', 'V', 'N'); }

bool RegisterExternalFunctions() {
    const fmx::int16 extensionVersion = gHostLink.extensionVersion;
    const auto& table = registrationTable();
    for (std::size_t i = 0; i < table.size(); ++i) {
        registerRowFunction(table[i], extensionVersion);
        if (registerRowStep(table[i], extensionVersion) != 0) {
            // The failing row is included, because its function was handed to the host before its
            // step: a failure at index 2 removes functions 4, 3 and 1, in that order. The caller
            // therefore has no rows left to remove.
            unregisterRows(i + 1);
            return false;
        }
    }
    return true;
}

void UnRegisterExternalFunctions() { unregisterRows(registrationTable().size()); }

fmx::errcode RegisterExternalFunction(fmx::int16 functionId, fmx::int16 minParameters, fmx::int16 maxParameters,
                                      fmx::uint32 flags, fmx::ExtPluginFunction entry) {
    return registerFunction(functionId, minParameters, maxParameters, flags, entry, nullptr);
}

fmx::errcode RegisterExternalFunctionEx(fmx::int16 functionId, fmx::int16 minParameters, fmx::int16 maxParameters,
                                        fmx::uint32 flags, fmx::ExtPluginFunction entry,
                                        const fmx::Text& documentation) {
    // The address is used only during this call, so a caller may pass a temporary, as
    // registerRowFunction does.
    return registerFunction(functionId, minParameters, maxParameters, flags, entry, &documentation);
}

fmx::errcode UnRegisterExternalFunction(fmx::int16 functionId) {
    return fmx::ExprEnv::UnRegisterExternalFunction(PluginId(), functionId);
}

fmx::errcode RegisterCustomScriptStep(fmx::int16 extensionVersion, fmx::int16 stepId, const fmx::Text& name,
                                      const fmx::Text& definition, const fmx::Text& description,
                                      fmx::ExtPluginFunction entry) {
    // Having nothing to register counts as success. Any other code for a host below 57 would make
    // RegisterExternalFunctions undo everything, and the plug-in could not start there.
    if (extensionVersion < kFirstScriptStepVersion || name.GetSize() == 0 || definition.GetSize() == 0) return 0;
    return fmx::ExprEnv::RegisterScriptStep(PluginId(), stepId, name, definition, description,
                                            fmx::kStepFlagsAllHostsAndClients, entry);
}

fmx::errcode UnregisterCustomScriptStep(fmx::int16 stepId) {
    return fmx::ExprEnv::UnRegisterScriptStep(PluginId(), stepId);
}

// Sets the flag and nothing else; prototypes already handed to the host keep their text until the
// functions are registered again.
void turnOnInlineDoc() { g_isInlineDocOn = true; }

void turnOffInlineDoc() { g_isInlineDocOn = false; }

bool isInlineDocOn() { return g_isInlineDocOn; }

// The result is a string literal: the caller must not free it, and a pointer obtained earlier
// keeps its old text when the switch changes.
const char* getHumanReadableState() { return g_isInlineDocOn ? "on" : "off"; }

} // namespace telvina
