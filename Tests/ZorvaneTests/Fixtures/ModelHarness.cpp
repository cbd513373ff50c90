// The real controller with the Linux services, run as whoever starts it, for end-to-end tests.
// It takes its places as options and commands on standard input, one a line:
//   start-session SECONDS | grant GROUP | add-group | report | quit
// and answers "report" with one line of JSON. It ends when its input ends.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "LinuxWorkspace.hpp"
#include "LogindSessionEvents.hpp"
#include "OrvixModel.hpp"
#include "PkexecInstallerOpener.hpp"
#include "SystemClocks.hpp"
#include "XDGLoginItemService.hpp"

namespace {

using namespace orvix;

// The tests pick their applications themselves.
class NoChoice final : public ApplicationChooser {
public:
    // Returning an empty optional means no application was chosen, so any path that asks the user
    // to pick applications gets nothing back.
    std::optional<std::vector<ChosenApplication>> choose(const Request &) override { return {}; }
};

// No browser opened a way in here.
class NoBrowserEndpoint final : public BrowserScriptRunner {
public:
    // Every browser script request fails as not allowed to control, so any code that would act
    // inside a browser sees a refusal.
    BrowserScriptResult run(const BrowserScriptRequest &) override {
        return BrowserScriptResult::failed(BrowserScriptResult::notAllowedToControl);
    }
};

// An absent value becomes JSON null and a present one its string, so every key of the report is
// present with either null or text.
nlohmann::json text(const std::optional<std::string> &value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Builds the single answer to "report". dump() without an indent writes no newline, so the whole
// state stays on one line and a reader can split answers on '\n'.
std::string report(const OrvixModel &model) {
    nlohmann::json state;
    state["storageError"] = text(model.storageError());
    state["terminationError"] = text(model.terminationError());
    state["deletionError"] = text(model.deletionError());
    state["bootError"] = text(model.bootError());
    state["blockingEnabled"] = model.configuration().blockingEnabled;
    state["activeGroupIDs"] = model.access().activeGroupIDs;
    state["canSave"] = model.canSave();
    state["deletionProtected"] = model.deletionProtected();
    state["status"] = model.status();
    return state.dump();
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    std::map<std::string, std::string> options;
    // Options are taken in pairs: argv[1] with argv[2], argv[3] with argv[4], and so on. A last
    // option without a value is dropped, and a repeated option keeps its last value. For example,
    // "--home /h --web" yields only --home.
    for (int index = 1; index + 1 < argc; index += 2) options[argv[index]] = argv[index + 1];
    // Any missing required option ends the program with status 2 before a model is built.
    for (const char *required :
         {"--bundle", "--home", "--applications", "--web", "--helpers", "--units"}) {
        if (!options.contains(required)) {
            std::cerr << "missing " << required << "\n";
            return 2;
        }
    }

    ModelLocations locations;
    locations.bundle = options["--bundle"];
    locations.home = options["--home"];
    // The support directory is derived from the home option rather than passed in.
    locations.supportDirectory = locations.home / Locations::userSupportDirectory;
    locations.applicationsDirectory = options["--applications"];
    locations.webServiceDirectory = options["--web"];
    locations.helperToolsDirectory = options["--helpers"];
    locations.unitDirectory = options["--units"];

    ModelServices services;
    services.clocks = std::make_unique<SystemClocks>();
    services.workspace = std::make_unique<LinuxWorkspace>();
    services.loginItems = std::make_unique<XDGLoginItemService>(locations.home, locations.bundle);
    services.sessionEvents = std::make_unique<LogindSessionEvents>();
    services.chooser = std::make_unique<NoChoice>();
    services.installer = std::make_unique<PkexecInstallerOpener>();
    services.browserScripts = std::make_unique<NoBrowserEndpoint>();
    OrvixModel model(std::move(services), locations);
    // No window exists here, so showing one does nothing.
    model.setShowWindow([] {});

    std::string pending;
    // Reading standard input through a notifier keeps the Qt event loop running between commands,
    // so the model's timers and signals still fire while the harness waits.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t length = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A read of 0 (end of input) or an error ends the harness. The notifier is disabled first
        // so it does not keep firing on the closed descriptor.
        if (length <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        // A read can end in the middle of a line. Bytes therefore collect in pending, only
        // complete lines are handled, and the rest waits for the next read.
        pending.append(buffer, static_cast<std::size_t>(length));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::istringstream line(pending.substr(0, end));
            pending.erase(0, end + 1);
            std::string command;
            std::string argument;
            // The first word is the command and the second its argument. A missing argument stays
            // empty, and unknown commands fall through every branch and are ignored.
            line >> command >> argument;
            if (command == "start-session") {
                model.startSession(std::stod(argument));
            } else if (command == "grant") {
                // Granting goes through prompt, wait and confirm in that order, the same steps a
                // user's access request takes.
                model.promptForAccess(AccessRequest::Kind::allowance, argument);
                model.beginWait("The end-to-end test asks for access.");
                model.confirmAccess();
            } else if (command == "add-group") {
                model.addGroup();
            } else if (command == "report") {
                std::cout << report(model) << std::endl;
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });
    return QCoreApplication::exec();
}
