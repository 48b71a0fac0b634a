#include "support/ordinary_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

OrdinaryUser::OrdinaryUser(const std::string& name, const std::string& home) : name_(name) {
    RunResult r = run_program({"/usr/sbin/useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", name});
    const passwd* pw = r.status == 0 ? getpwnam(name.c_str()) : nullptr;
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ok_ = true;
}

OrdinaryUser::~OrdinaryUser() {
    if (!ok_) return;
    run_program({"/usr/sbin/userdel", "-f", name_});
    run_program({"/usr/sbin/groupdel", name_});
}

std::vector<std::string> OrdinaryUser::command(const std::string& bin,
                                               const std::vector<std::string>& args) const {
    std::vector<std::string> argv{
        "/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--", bin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult OrdinaryUser::run(const std::string& bin, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) const {
    return run_program(command(bin, args), env);
}

namespace {

bool copy_as(const std::string& program, const std::string& path, gid_t gid, mode_t mode) {
    std::error_code ec;
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing,
                               ec);
    return !ec && chown(path.c_str(), 0, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

}  // namespace

bool install_setid(const std::string& program, const std::string& path, gid_t gid, mode_t mode,
                   const OrdinaryUser& user) {
    std::string id = path + ".id";
    if (!copy_as("/usr/bin/id", id, gid, mode)) return false;
    RunResult r = user.run(id, {(mode & S_ISUID) ? "-u" : "-g"});
    std::string want = std::to_string((mode & S_ISUID) ? 0 : gid) + "\n";
    std::filesystem::remove(id);
    return r.out == want && copy_as(program, path, gid, mode);
}
