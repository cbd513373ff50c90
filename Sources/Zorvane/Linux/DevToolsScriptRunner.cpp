#include "DevToolsScriptRunner.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "BrowserTabPolicy.hpp"
#include "DevToolsConnection.hpp"
#include "ProcessTable.hpp"
#include "RunningApplications.hpp"

namespace orvix {

namespace {

using Kind = DevToolsError::Kind;

constexpr std::size_t maximumCommandLineSize = std::size_t{1024} * 1024;
constexpr std::size_t maximumPortFileSize = 4096;

// Where each browser keeps its profiles, under the user's configuration folder, when no
// "--user-data-dir" names another place: the stable build first, then the others.
const std::vector<std::string_view> &defaultProfileFolders(SupportedBrowser browser) {
    static const std::vector<std::string_view> folders[] = {
        {"BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser-Beta",
         "BraveSoftware/Brave-Browser-Nightly"},
        {},
        {"google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium"},
        {"microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev"},
    };
    return folders[static_cast<int>(browser)];
}

std::filesystem::path defaultConfigHome() {
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return config;
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".config";
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return std::filesystem::path(entry->pw_dir) / ".config";
    return {};
}

// At most `limit` bytes of a regular file; none when it is anything else or cannot be read.
std::optional<std::string> readRegularFile(const std::filesystem::path &path, std::size_t limit) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> bytes;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        bytes.emplace();
        char buffer[4096];
        while (bytes->size() < limit) {
            const ssize_t count =
                ::read(descriptor, buffer, std::min(sizeof buffer, limit - bytes->size()));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) bytes.reset();
            if (count <= 0) break;
            bytes->append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(descriptor);
    return bytes;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The two switches that say where a browser's endpoint is, as Chromium reads its command line:
// "--name=value" or "-name=value", up to a lone "--"; a later switch replaces an earlier one.
struct EndpointSwitches {
    std::optional<std::string> debuggingPort;
    std::optional<std::string> userDataDir;
};

EndpointSwitches endpointSwitches(const std::string &commandLine) {
    EndpointSwitches switches;
    std::size_t start = commandLine.find('\0');  // the program itself
    while (start != std::string::npos && start + 1 < commandLine.size()) {
        const std::size_t end = commandLine.find('\0', start + 1);
        std::string_view argument =
            std::string_view(commandLine)
                .substr(start + 1,
                        (end == std::string::npos ? commandLine.size() : end) - start - 1);
        start = end;
        if (argument == "--") break;
        if (argument.substr(0, 2) == "--")
            argument.remove_prefix(2);
        else if (argument.substr(0, 1) == "-")
            argument.remove_prefix(1);
        else
            continue;
        const std::size_t equals = argument.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = argument.substr(0, equals);
        const std::string value(argument.substr(equals + 1));
        if (name == "remote-debugging-port") switches.debuggingPort = value;
        if (name == "user-data-dir") switches.userDataDir = value;
    }
    return switches;
}

// A DevTools endpoint on the loopback address; the browser socket's path when it is known
// without asking the endpoint.
struct Endpoint {
    std::uint16_t port = 0;
    std::optional<std::string> path;
};

// The endpoint a browser announced in its profile folder: the port on the first line, the
// browser socket's path on the second.
std::optional<Endpoint> announcedEndpoint(const std::filesystem::path &profile) {
    const auto text = readRegularFile(profile / "DevToolsActivePort", maximumPortFileSize);
    if (!text) return std::nullopt;
    const std::size_t lineEnd = text->find('\n');
    if (lineEnd == std::string::npos) return std::nullopt;
    const auto port = portNumber(std::string_view(*text).substr(0, lineEnd));
    std::string path = text->substr(lineEnd + 1);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (!port || *port == 0 || !DevToolsConnection::isBrowserPath(path)) return std::nullopt;
    return Endpoint{*port, std::move(path)};
}

// Every endpoint that the browser's processes opened, each port once. A process names its port
// on its command line, or its profile folder holds the port it was given.
std::vector<Endpoint> endpointsOf(const std::vector<std::int32_t> &processes,
                                  SupportedBrowser browser,
                                  const std::filesystem::path &configHome) {
    std::vector<Endpoint> endpoints;
    const auto add = [&](Endpoint endpoint) {
        const auto known = std::find_if(endpoints.begin(), endpoints.end(),
                                        [&](const auto &e) { return e.port == endpoint.port; });
        if (known == endpoints.end())
            endpoints.push_back(std::move(endpoint));
        else if (!known->path)
            known->path = std::move(endpoint.path);
    };
    std::set<std::filesystem::path> profilesRead;
    for (const std::int32_t pid : processes) {
        const std::filesystem::path process = "/proc/" + std::to_string(pid);
        const auto commandLine = readRegularFile(process / "cmdline", maximumCommandLineSize);
        if (!commandLine) continue;
        const EndpointSwitches switches = endpointSwitches(*commandLine);
        const auto port =
            switches.debuggingPort ? portNumber(*switches.debuggingPort) : std::nullopt;
        if (port && *port != 0) {
            add({*port, std::nullopt});
            continue;
        }
        // Port 0 lets the browser choose one, and a browser may open its endpoint later on; in
        // both cases only the file in the profile folder knows the port.
        std::vector<std::filesystem::path> profiles;
        if (switches.userDataDir && !switches.userDataDir->empty()) {
            std::filesystem::path profile = *switches.userDataDir;
            if (profile.is_relative()) {
                std::error_code error;
                const auto directory = std::filesystem::read_symlink(process / "cwd", error);
                if (error) continue;
                profile = directory / profile;
            }
            profiles.push_back(profile.lexically_normal());
        } else if (!configHome.empty()) {
            for (const auto folder : defaultProfileFolders(browser))
                profiles.push_back(configHome / folder);
        }
        for (const auto &profile : profiles)
            if (profilesRead.insert(profile).second)
                if (auto endpoint = announcedEndpoint(profile)) add(std::move(*endpoint));
    }
    return endpoints;
}

// A tab that shows a blocked site, as it was listed.
struct BlockedTab {
    std::string targetID;
    std::string url;
    QString host;
};

// Whether a listed target is a tab on a blocked site, read the way the tab script reads a tab's
// address. Throws DevToolsError (commandFailed) for a tab whose address cannot be read.
std::optional<BlockedTab> blockedTab(const nlohmann::json &target,
                                     const std::vector<std::string> &domains) {
    const auto field = [&](const char *name) -> std::optional<std::string> {
        const auto found = target.is_object() ? target.find(name) : target.end();
        if (found == target.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto type = field("type");
    if (!type) throw DevToolsError(Kind::commandFailed, "a target without a type");
    if (*type != "page") return std::nullopt;
    auto targetID = field("targetId");
    auto url = field("url");
    if (!targetID || !url) throw DevToolsError(Kind::commandFailed, "a tab without an address");

    const QUrl parsed(QString::fromStdString(*url));
    if (!parsed.isValid()) return std::nullopt;
    const QString scheme = parsed.scheme().toLower();
    QString host = parsed.host(QUrl::FullyEncoded).toLower();
    if (host.endsWith(QLatin1Char('.')) && host.size() > 1) host.chop(1);
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty() ||
        !BrowserTabPolicy::matches(host.toStdString(), domains))
        return std::nullopt;
    return BlockedTab{std::move(*targetID), std::move(*url), std::move(host)};
}

// The notice page for one tab: it names the blocked site and the session's end (whole seconds
// since 1970) in its query, which the page shows as plain text.
std::string noticeURL(QUrl page, const QString &site, Instant sessionEnd) {
    // Any finite end fits; the clamp keeps the conversion defined.
    const double seconds = std::clamp(std::floor(sessionEnd.unixSeconds()), 0.0, 253402300799.0);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("site"), site);
    query.addQueryItem(QStringLiteral("until"), QString::number(static_cast<qint64>(seconds)));
    page.setQuery(query);
    page.setFragment(QString());
    return page.toString(QUrl::FullyEncoded).toStdString();
}

std::string stringField(const nlohmann::json &object, const char *name) {
    const auto found = object.is_object() ? object.find(name) : object.end();
    if (found == object.end() || !found->is_string())
        throw DevToolsError(Kind::broken, std::string("an answer without ") + name);
    return found->get<std::string>();
}

// Points one tab at the notice page, unless the session is over or the tab has moved on since
// it was listed: the user's own navigation is left alone.
void redirect(DevToolsConnection &connection, const BlockedTab &tab, const std::string &notice,
              Instant sessionEnd, QDeadlineTimer deadline) {
    const std::string session =
        stringField(connection.call("Target.attachToTarget",
                                    {{"targetId", tab.targetID}, {"flatten", true}}, deadline),
                    "sessionId");
    std::optional<DevToolsError> failure;
    try {
        const auto info =
            connection.call("Target.getTargetInfo", {{"targetId", tab.targetID}}, deadline);
        const auto current = stringField(info.value("targetInfo", nlohmann::json()), "url");
        if (current == tab.url && Instant::now() < sessionEnd) {
            const auto navigation =
                connection.call("Page.navigate", {{"url", notice}}, deadline, session);
            const auto errorText = navigation.find("errorText");
            if (errorText != navigation.end() && errorText->is_string() &&
                !errorText->get<std::string>().empty())
                failure.emplace(Kind::commandFailed, errorText->get<std::string>());
        }
    } catch (const DevToolsError &error) {
        if (error.kind() != Kind::commandFailed) throw;
        failure = error;
    }
    try {
        connection.call("Target.detachFromTarget", {{"sessionId", session}}, deadline);
    } catch (const DevToolsError &error) {
        // A tab that closed meanwhile has no session left to detach.
        if (error.kind() != Kind::commandFailed) throw;
    }
    if (failure) throw *failure;
}

// What checking one endpoint came to.
enum class Outcome { unreachable, failed, partial, ok };

Outcome checkEndpoint(const Endpoint &endpoint, const BrowserScriptRequest &request,
                      const QUrl &blockedPage, QDeadlineTimer deadline) {
    try {
        const std::string path = endpoint.path
                                     ? *endpoint.path
                                     : DevToolsConnection::browserPath(endpoint.port, deadline);
        DevToolsConnection connection(endpoint.port, path, deadline);
        const auto listing = connection.call("Target.getTargets", {}, deadline);
        const auto targets = listing.find("targetInfos");
        if (targets == listing.end() || !targets->is_array()) return Outcome::failed;

        bool partial = false;
        for (const auto &target : *targets) {
            try {
                const auto tab = blockedTab(target, request.domains);
                if (!tab) continue;
                redirect(connection, *tab, noticeURL(blockedPage, tab->host, request.deadline),
                         request.deadline, deadline);
            } catch (const DevToolsError &error) {
                if (error.kind() != Kind::commandFailed) throw;
                partial = true;
            }
        }
        return partial ? Outcome::partial : Outcome::ok;
    } catch (const DevToolsError &error) {
        return error.kind() == Kind::refused ? Outcome::unreachable : Outcome::failed;
    }
}

}  // namespace

DevToolsScriptRunner::ProcessFinder DevToolsScriptRunner::runningApplicationFinder() {
    // Kept between runs so the bundle lookups stay cached; runs never overlap.
    struct Listing {
        SystemProcessTable processes;
        RunningApplications applications{processes};
    };
    auto listing = std::make_shared<Listing>();
    return [listing](SupportedBrowser browser) -> std::optional<std::vector<std::int32_t>> {
        const auto &identifiers = SupportedBrowsers::identifiers(browser);
        const auto isBrowser = [&](const RunningApplication &application) {
            return std::any_of(identifiers.begin(), identifiers.end(), [&](std::string_view id) {
                return application.bundleIDs.count(std::string(id)) > 0;
            });
        };
        const auto applications = listing->applications.list(isBrowser);
        if (listing->applications.listingFailed()) return std::nullopt;
        std::vector<std::int32_t> processes;
        for (const auto &application : applications)
            if (!application.terminated) processes.push_back(application.pid);
        return processes;
    };
}

DevToolsScriptRunner::DevToolsScriptRunner(ProcessFinder finder)
    : DevToolsScriptRunner(std::move(finder), Options{}) {}

DevToolsScriptRunner::DevToolsScriptRunner(ProcessFinder finder, Options options)
    : finder_(std::move(finder)), options_(std::move(options)) {
    if (options_.configHome.empty()) options_.configHome = defaultConfigHome();
}

BrowserScriptResult DevToolsScriptRunner::run(const BrowserScriptRequest &request) {
    const QUrl blockedPage(QString::fromStdString(request.blockedPage), QUrl::StrictMode);
    if (!blockedPage.isValid() || !blockedPage.isLocalFile() ||
        !std::isfinite(request.deadline.unixSeconds()))
        return BrowserScriptResult::notPrepared();
    if (!QCoreApplication::instance()) return BrowserScriptResult::failed(std::nullopt);

    try {
        const auto processes = finder_(request.browser);
        if (!processes) return BrowserScriptResult::failed(std::nullopt);
        if (processes->empty()) return BrowserScriptResult::answered("not-running");

        const auto endpoints = endpointsOf(*processes, request.browser, options_.configHome);
        const QDeadlineTimer deadline(options_.timeout);
        std::size_t unreachable = 0, failed = 0, partial = 0;
        for (const auto &endpoint : endpoints) {
            switch (checkEndpoint(endpoint, request, blockedPage, deadline)) {
                case Outcome::unreachable:
                    unreachable++;
                    break;
                case Outcome::failed:
                    failed++;
                    break;
                case Outcome::partial:
                    partial++;
                    break;
                case Outcome::ok:
                    break;
            }
        }
        // A port nobody listens on is no endpoint: a file left by an earlier run, or a switch
        // the browser ignored.
        if (unreachable == endpoints.size())
            return BrowserScriptResult::failed(BrowserScriptResult::notAllowedToControl);
        if (failed == endpoints.size() - unreachable)
            return BrowserScriptResult::failed(std::nullopt);
        return BrowserScriptResult::answered(failed + partial > 0 ? "partial" : "ok");
    } catch (const std::exception &) {
        return BrowserScriptResult::failed(std::nullopt);
    }
}

}  // namespace orvix
