/*
 * Implements the NetworkPreferences store on top of NetworkManager by running nmcli as a child
 * process for every query and change, then parsing its terse, colon-separated output. Listings ask
 * only for UUID, type and device, and each name is fetched by UUID in a separate run. A DNS change
 * moves through three stages: setDNSConfiguration records a dictionary in staged_, commit writes
 * each staged connection with "connection modify" and moves its UUID to committed_, and apply runs
 * "device reapply" on every device of each committed connection that is active. dnsConfiguration
 * answers from staged_ first, so a read made after staging sees the pending value.
 */
#include "NetworkManagerPreferences.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "WebRootError.hpp"

namespace orvix {

namespace {

// Runs the program with `arguments` and returns what it printed, or none when it could not be
// started or did not exit with 0. Its standard error goes to the null device.
std::optional<std::string> run(const std::string &program,
                               const std::vector<std::string> &arguments) {
    // argv points into `program` and `arguments`, which stay alive until the call returns; the
    // trailing null ends the list, as execvp requires.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    int output[2];
    // O_CLOEXEC keeps the pipe out of other programs; dup2 clears the flag on the copy it makes,
    // so nmcli can still write to its standard output.
    if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(output[0]);
        ::close(output[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // The service holds SIGTERM and SIGINT for itself; nmcli gets them back.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // Values such as "yes" and "no" in the one form this file reads.
        ::setenv("LC_ALL", "C", 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent has already closed its write end, so read reaches end of file once the child
    // exits. EINTR retries the read; any other error stops reading with what was gathered so far.
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(output[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    int status = 0;
    // waitpid is retried on EINTR so the child is always reaped. A child killed by a signal, or
    // one exiting with a non-zero status, gives none even when its output looked complete.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Drops empty lines and keeps a last line that has no line feed, so "a\n\nb" gives {"a", "b"}.
std::vector<std::string> outputLines(const std::string &text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::vector<std::string> commaList(const std::string &text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) result.push_back(item);
        start = end + 1;
    }
    return result;
}

// Only dotted IPv4 text passes; everything else, IPv6 included, goes to the ipv6 list in commit.
bool isIPv4(const std::string &address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// An empty list gives the empty string, which is passed to nmcli as the property's new value.
std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const auto &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// An ignore-auto-dns flag as saved, or, when none was saved, set exactly when the connection
// has a resolver list of its own.
const char *ignoreAutomaticDNS(const std::optional<DNSDictionary> &configuration, const char *key,
                               bool manual) {
    // For example, a saved dictionary without the flag, together with manual true, gives "yes"; a
    // saved false gives "no" whatever `manual` is.
    const auto saved = configuration ? configuration->boolean(key) : std::nullopt;
    return saved.value_or(manual) ? "yes" : "no";
}

}  // namespace

NetworkManagerPreferences::NetworkManagerPreferences(std::string program,
                                                     std::filesystem::path lockFile)
    : program_(std::move(program)), lock_(std::move(lockFile)) {}

bool NetworkManagerPreferences::isRunning(const std::string &program) {
    // Only output that is exactly one line, "running", counts; a failed run, or any other text,
    // gives false.
    const auto output = run(program, {"-t", "-f", "RUNNING", "general"});
    return output && outputLines(*output) == std::vector<std::string>{"running"};
}

std::vector<std::string> NetworkManagerPreferences::terseFields(const std::string &line) {
    // Starts with one empty field, so "" gives {""} and "a:b" gives {"a", "b"}. A backslash makes
    // the next character literal, so "a\:b" is the single field "a:b"; a lone trailing backslash
    // stays as text.
    std::vector<std::string> fields(1);
    for (std::size_t index = 0; index < line.size(); ++index) {
        if (line[index] == '\\' && index + 1 < line.size()) {
            fields.back() += line[++index];
        } else if (line[index] == ':') {
            fields.emplace_back();
        } else {
            fields.back() += line[index];
        }
    }
    return fields;
}

std::optional<std::vector<NetworkManagerPreferences::Connection>>
NetworkManagerPreferences::connections(bool activeOnly) const {
    // A line that does not split into three fields, or that has an empty UUID, makes the whole
    // listing unreadable rather than being skipped.
    std::vector<std::string> arguments{"-t", "-f", "UUID,TYPE,DEVICE", "connection", "show"};
    if (activeOnly) arguments.push_back("--active");
    const auto output = run(program_, arguments);
    if (!output) return std::nullopt;
    std::vector<Connection> result;
    for (const auto &line : outputLines(*output)) {
        const auto fields = terseFields(line);
        if (fields.size() != 3 || fields[0].empty()) return std::nullopt;
        // The loopback connection carries no resolvers of its own.
        if (fields[1] == "loopback") continue;
        // A profile active on several devices may appear on several lines; these are merged by
        // UUID, and their devices are collected in the order they were listed.
        auto found = std::find_if(result.begin(), result.end(),
                                  [&](const Connection &c) { return c.uuid == fields[0]; });
        if (found == result.end()) found = result.insert(result.end(), Connection{fields[0], {}});
        if (!fields[2].empty()) found->devices.push_back(fields[2]);
    }
    return result;
}

std::string NetworkManagerPreferences::name(const std::string &uuid) const {
    // The whole output is the one value, line feeds and all; only the last one is nmcli's.
    auto output = run(program_, {"-g", "connection.id", "connection", "show", "uuid", uuid});
    // A failed run gives an empty name, which NetworkService allows.
    if (!output) return "";
    if (!output->empty() && output->back() == '\n') output->pop_back();
    std::string name;
    // Each backslash is dropped and the character after it kept, so an escaped backslash becomes
    // one backslash.
    for (std::size_t index = 0; index < output->size(); ++index) {
        if ((*output)[index] == '\\' && index + 1 < output->size()) ++index;
        name += (*output)[index];
    }
    return name;
}

// Only active connections are listed; a connection counts as enabled when it has at least one
// device. Each name costs a separate nmcli run.
std::optional<std::vector<NetworkService>> NetworkManagerPreferences::services() {
    const auto active = connections(true);
    if (!active) return std::nullopt;
    std::vector<NetworkService> result;
    for (const auto &connection : *active)
        result.push_back({connection.uuid, name(connection.uuid), !connection.devices.empty()});
    return result;
}

std::optional<NetworkService> NetworkManagerPreferences::service(const std::string &identifier) {
    // All profiles are searched, active or not, so an inactive one is still found (enabled false
    // when it has no device). A failed listing throws instead of answering none; the name is left
    // empty.
    const auto all = connections(false);
    if (!all) throw WebRootError(unreadableMessage);
    for (const auto &connection : *all)
        if (connection.uuid == identifier)
            return NetworkService{connection.uuid, "", !connection.devices.empty()};
    return std::nullopt;
}

bool NetworkManagerPreferences::hasDNS(const std::string &) {
    // Every connection NetworkManager keeps has IP settings, and with them DNS settings.
    return true;
}

std::optional<DNSDictionary> NetworkManagerPreferences::dnsConfiguration(
    const std::string &identifier) {
    // A staged value wins, including a staged none, so reads between staging and commit see the
    // pending change.
    if (auto staged = staged_.find(identifier); staged != staged_.end()) return staged->second;
    const auto output =
        run(program_, {"-t", "-f", "ipv4.dns,ipv4.ignore-auto-dns,ipv6.dns,ipv6.ignore-auto-dns",
                       "connection", "show", "uuid", identifier});
    if (!output) throw WebRootError(unreadableMessage);
    std::vector<std::string> servers;
    DNSDictionary dictionary;
    for (const auto &line : outputLines(*output)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto key = line.substr(0, colon);
        // The value is one field of its own, so its colons are escaped.
        const auto value = terseFields(line.substr(colon + 1));
        std::string unescaped;
        // Rejoining with colons puts back any colon that still split the value, so the value comes
        // out whole either way.
        for (std::size_t index = 0; index < value.size(); ++index)
            unescaped += (index == 0 ? "" : ":") + value[index];
        if (key == "ipv4.dns" || key == "ipv6.dns") {
            for (auto &server : commaList(unescaped)) servers.push_back(std::move(server));
        } else if (key == "ipv4.ignore-auto-dns" || key == "ipv6.ignore-auto-dns") {
            // run sets LC_ALL=C so that only "yes" and "no" can appear; any other text is taken as
            // a failed read.
            if (unescaped != "yes" && unescaped != "no") throw WebRootError(unreadableMessage);
            dictionary.setBoolean(key == "ipv4.ignore-auto-dns"
                                      ? DNSDictionary::ignoreAutomaticIPv4Key
                                      : DNSDictionary::ignoreAutomaticIPv6Key,
                                  unescaped == "yes");
        }
    }
    if (!servers.empty()) dictionary.setServerAddresses(servers);
    // None only when the output held neither servers nor either flag.
    if (dictionary.empty()) return std::nullopt;
    return dictionary;
}

bool NetworkManagerPreferences::setDNSConfiguration(
    const std::string &identifier, const std::optional<DNSDictionary> &configuration) {
    // Refuses a dictionary whose ServerAddresses key is present but cannot be read as an address
    // list.
    if (configuration && configuration->hasServerAddresses() && !configuration->serverAddresses())
        return false;
    // A second call for the same UUID replaces the first; nothing reaches nmcli until commit.
    staged_[identifier] = configuration;
    return true;
}

bool NetworkManagerPreferences::commit() {
    // Connections are written in UUID order. A failed modify returns at once and leaves staged_
    // whole, so a later commit writes every entry again, including those already in committed_.
    for (const auto &[identifier, configuration] : staged_) {
        std::vector<std::string> ipv4, ipv6;
        const auto servers = configuration ? configuration->serverAddresses() : std::nullopt;
        for (const auto &server : servers.value_or(std::vector<std::string>{}))
            (isIPv4(server) ? ipv4 : ipv6).push_back(server);
        const bool manual = servers && !servers->empty();
        const char *ignoreIPv4 =
            ignoreAutomaticDNS(configuration, DNSDictionary::ignoreAutomaticIPv4Key, manual);
        const char *ignoreIPv6 =
            ignoreAutomaticDNS(configuration, DNSDictionary::ignoreAutomaticIPv6Key, manual);
        if (!run(program_, {"connection", "modify", "uuid", identifier, "ipv4.dns", joined(ipv4),
                            "ipv4.ignore-auto-dns", ignoreIPv4, "ipv6.dns", joined(ipv6),
                            "ipv6.ignore-auto-dns", ignoreIPv6}))
            return false;
        committed_.push_back(identifier);
    }
    // Cleared only after every write succeeded.
    staged_.clear();
    return true;
}

bool NetworkManagerPreferences::apply() {
    // With nothing committed, no nmcli run is needed.
    if (committed_.empty()) return true;
    const auto active = connections(true);
    if (!active) return false;
    for (const auto &identifier : committed_) {
        const auto found = std::find_if(active->begin(), active->end(),
                                        [&](const Connection &c) { return c.uuid == identifier; });
        // An inactive connection takes its settings when it is next brought up.
        if (found == active->end()) continue;
        for (const auto &device : found->devices)
            if (!run(program_, {"device", "reapply", device})) return false;
    }
    committed_.clear();
    return true;
}

}  // namespace orvix
