// SPDX-License-Identifier: Apache-2.0
#include "tools/process/diagnosis.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <string.h>

namespace morvanectl {
namespace {

using morvane::Account;
using morvane::AccountModule;
using morvane::MonitorState;
using morvane::WatchState;

std::string inode_text(uint64_t inode) { return "inode " + std::to_string(inode); }

std::string errno_text(int error) {
    return std::string(strerror(error)) + " (errno " + std::to_string(error) + ")";
}

bool permission_error(int error) { return error == EACCES || error == EPERM; }

std::string octal(mode_t mode) {
    char text[8];
    snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The smallest change of owner or mode that lets the user read the file (or
// search the folder): the bits of the class the user falls in.
std::string permission_fix(const ServiceAccess &access, const std::string &path) {
    const Credentials &who = *access.credentials;
    const FileAccess &file = access.file;
    const bool folder = file.reason.rfind("the folder ", 0) == 0;
    const std::string target =
        folder ? file.reason.substr(11, file.reason.find(' ', 11) - 11) : path;
    const mode_t bit = folder ? 1 : 4;
    bool in_group = who.gid == file.group;
    for (const gid_t group : who.groups) in_group = in_group || group == file.group;
    const mode_t shift = who.uid == file.owner ? 6 : in_group ? 3 : 0;
    return "chown " + user_name(who.uid) + " " + target + ", or chmod " +
           octal(file.mode | static_cast<mode_t>(bit << shift)) + " " + target;
}

// A sentence when the service's user cannot read the file now, else "".
std::string unreadable_text(const ProcessState &state, const ServiceAccess &access) {
    if (!access.credentials || !access.file.exists || access.file.readable) return "";
    return service_name(state, access) + " cannot read the file: " + access.file.reason;
}

struct Watch {
    WatchState state;
    int error;
    uint64_t inode;
};

// The first registered module whose last read failed, or null.
const AccountModule *failed_read(const Account &account) {
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        if (module.reads > 0 && module.status != 0) return &module;
    }
    return nullptr;
}

Diagnosis monitor_ended(const Account &account) {
    const int error = account.monitor_error;
    switch (static_cast<MonitorState>(account.monitor_state)) {
        case MonitorState::kNeverStarted:
            return {"never_started",
                    "the service has not started the library (no morvane_init): no file was read "
                    "and no monitor runs",
                    "the service calls morvane_init after its registrations; restart it once it "
                    "does"};
        case MonitorState::kStopped:
            return {"stopped",
                    "the service stopped the library (morvane_deinit): no change of the file is "
                    "read any more in this process",
                    "restart the service"};
        case MonitorState::kPollFailed:
            return {"poll_failed",
                    "the monitor ended after a failed poll: " + errno_text(error) +
                        "; no change of the file is read any more in this process",
                    "restart the service"};
        case MonitorState::kSetUpFailed:
            return {"set_up_failed",
                    "the monitor ended at once: its wake pipe could not be made: " +
                        errno_text(error),
                    "restart the service"};
        case MonitorState::kNotCreated:
            return {"not_created",
                    "the monitor thread could not be created: " + errno_text(error),
                    "restart the service"};
        default:
            return {"starting", "the monitor is setting up; look again in a moment", ""};
    }
}

// The fix of a permission problem, then what follows it.
std::string then(const std::string &first, const std::string &rest) {
    return first.empty() ? rest : first + ", then " + rest;
}

constexpr const char kWriteInPlace[] =
    "; from then on write the file in place (morvanectl set, or cat new.xml > PATH), never by "
    "a rename";

std::string with_path(std::string text, const std::string &path) {
    for (size_t at; (at = text.find("PATH")) != std::string::npos;) text.replace(at, 4, path);
    return text;
}

}  // namespace

ServiceAccess service_access(const ProcessState &state) {
    ServiceAccess access;
    access.credentials = process_credentials(state.pid);
    const morvane::UniqueFd root = open_process_root(state.pid);
    if (access.credentials && root) {
        access.file = read_access(*access.credentials, root.get(), state.config_path);
    }
    return access;
}

std::string service_name(const ProcessState &state, const ServiceAccess &access) {
    std::string name = "process " + std::to_string(state.pid);
    if (access.credentials) name += " (uid " + user_name(access.credentials->uid) + ")";
    return name;
}

std::vector<std::string> registered_names(const Account &account) {
    std::vector<std::string> names;
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        names.emplace_back(module.name, strnlen(module.name, sizeof(module.name)));
    }
    return names;
}

std::string last_read_text(const AccountModule &module) {
    if (module.selects == static_cast<uint32_t>(morvane::ModuleSelection::kNone)) {
        return "selects no module: never read";
    }
    if (module.reads == 0) return "not read yet";
    if (module.status == 0) return "read, no error";
    if (module.xml_error != 0) {
        std::string text = std::string("malformed: ") +
                           XML_ErrorString(static_cast<XML_Error>(module.xml_error));
        if (module.line != 0) {
            text += " at line " + std::to_string(module.line) + ", column " +
                    std::to_string(module.column);
        }
        return text;
    }
    if (module.error != 0) {
        return std::string(module.status == -ENODEV ? "cannot open the file: " : "read failed: ") +
               strerror(module.error);
    }
    if (module.status == -ENOMEM) return "out of memory";
    return "failed with status " + std::to_string(module.status);
}

Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access) {
    const Account &account = *state.account;
    const std::string &path = state.config_path;
    const auto monitor = static_cast<MonitorState>(account.monitor_state);
    if (monitor != MonitorState::kRunning) return monitor_ended(account);

    const Watch watch{static_cast<WatchState>(account.watch_state), account.watch_error,
                      morvane::watch_inode(account)};
    const std::string unreadable = unreadable_text(state, access);
    const std::string permissions = unreadable.empty() ? "" : permission_fix(access, path);
    const bool file_here = state.file.has_value();
    const std::string here = file_here ? inode_text(state.file->inode) : "no file";

    switch (watch.state) {
        case WatchState::kWatching: {
            if (file_here && state.watched && *state.file == *state.watched) {
                const AccountModule *failed = failed_read(account);
                if (failed == nullptr) {
                    return {"following",
                            "its monitor watches " + path + " (" + here +
                                "): a write in place is reloaded",
                            ""};
                }
                const std::string read = std::string(failed->name) + ": " + last_read_text(*failed);
                if (!unreadable.empty()) {
                    return {"unreadable",
                            unreadable + " (its last reload: " + read + ")",
                            then(permissions, "write the file in place (morvanectl set) to "
                                              "reload; the watch is still in place")};
                }
                if (permission_error(failed->error)) {
                    return {"policy_denied",
                            "the service's last read was refused (" + read +
                                ") although owner and mode let its user read the file: a security "
                                "policy denies it (on a device, SELinux)",
                            "see the denial in the avc: denied lines of dmesg or logcat, and "
                            "label the file as the policy expects (restorecon " + path + ")"};
                }
                return {"following_read_failed",
                        "its monitor watches the file, but its last reload failed: " + read +
                            "; flags keep what was read before the failure",
                        failed->xml_error != 0
                            ? "find the error with morvanectl check, then write the file whole "
                              "in place (morvanectl set)"
                            : "write the file in place again once it can be read"};
            }
            if (!file_here) {
                return {"moved_away",
                        "the file was moved away from " + path + ": the monitor still follows it "
                            "(" + inode_text(watch.inode) + ") at its new place, but each reload "
                            "reads the path, where there is no file",
                        "move it back to " + path + " (mv keeps the inode); changes reload again "
                        "from then on"};
            }
            return {"moved_away_replaced",
                    "the monitor follows " + inode_text(watch.inode) + ", which was moved away "
                        "from " + path + "; another file (" + here + ") is at the path now and is "
                        "not watched",
                    "move the watched file back onto " + path + ", or restart the service to "
                    "follow the file that is there now" + with_path(kWriteInPlace, path)};
        }
        case WatchState::kIgnored:
            if (!file_here) {
                return {"deleted",
                        "the file was deleted: the kernel ended the monitor's watch of " +
                            inode_text(watch.inode) + " and there is no file at " + path,
                        "morvanectl install-default (or write the file), then restart the "
                        "service"};
            }
            return {"renamed_onto",
                    "the file at " + path + " was replaced (renamed onto, or deleted and created "
                        "anew): the kernel ended the monitor's watch of " +
                        inode_text(watch.inode) + "; " + here + " at the path is not watched" +
                        (unreadable.empty() ? "" : "; " + unreadable),
                    then(permissions, "restart the service" + with_path(kWriteInPlace, path))};
        case WatchState::kNotAdded:
            if (watch.error == ENOENT) {
                if (!file_here) {
                    return {"missing",
                            "there was no file at " + path + " when the service started, and "
                            "there is none now",
                            "morvanectl install-default, then restart the service"};
                }
                return {"created_after_start",
                        "there was no file at " + path + " when the service started; the file "
                        "made since is not watched" +
                            (unreadable.empty() ? "" : "; " + unreadable),
                        then(permissions, "restart the service")};
            }
            if (permission_error(watch.error)) {
                if (!unreadable.empty()) {
                    return {"unreadable", unreadable,
                            then(permissions, "restart the service (morvanectl set keeps owner "
                                              "and mode when it rewrites the file)")};
                }
                return {"policy_denied",
                        "the service was refused the file when it started (" +
                            errno_text(watch.error) +
                            ") although owner and mode let its user read it: a security policy "
                            "denies it (on a device, SELinux), or owner or mode were changed "
                            "since",
                        "see the denial in the avc: denied lines of dmesg or logcat and label "
                        "the file as the policy expects (restorecon " + path +
                            "), then restart the service"};
            }
            return {"no_watch",
                    "the monitor could not watch " + path + ": " + errno_text(watch.error),
                    "restart the service"};
        default:
            return {"no_watch", "the monitor runs but holds no watch", "restart the service"};
    }
}

}  // namespace morvanectl
