// Who may connect to the daemon's socket: its owner and one group (TESSEL_SOCKET_GROUP, or the
// daemon's own), so that applications that do not run as root can share the accelerator.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

// A group other than the test's own, so that setting it is seen: the first in the group database.
std::optional<gid_t> another_group() {
    std::optional<gid_t> found;
    ::setgrent();
    while (const group* entry = ::getgrent())
        if (entry->gr_gid != ::getegid()) {
            found = entry->gr_gid;
            break;
        }
    ::endgrent();
    return found;
}

// Connects to `path` as an unprivileged user with the given groups, asks for a region and exits
// with 0 when it was granted; with the connect's errno when it could not connect. Forked, so that
// the test itself keeps its privileges; the child makes system calls only.
int connect_as(uid_t user, gid_t primary, const std::vector<gid_t>& groups, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::vector<uint8_t> record = encode_message(STARTADDRESS, 0x1000, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(primary) != 0 || ::setuid(user) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(errno);
        uint8_t answer[17];
        if (::send(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
            ::recv(fd, answer, sizeof answer, MSG_WAITALL) != sizeof answer)
            ::_exit(101);
        ::_exit(answer[16] == 1 ? 0 : 102);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct GroupCase {
    const char* name;
    bool named;  // TESSEL_SOCKET_GROUP names another group than the daemon's own
};

void PrintTo(const GroupCase& c, std::ostream* out) {
    *out << c.name;
}

class DaemonSocketAccess : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DaemonSocketAccess, OwnerAndGroupMayConnectAndNobodyElse) {
    gid_t expected_group = ::getegid();
    std::string setting;
    if (GetParam().named) {
        const auto other = another_group();
        ASSERT_TRUE(other) << "no second group on this machine";
        expected_group = *other;
        setting = ::getgrgid(expected_group)->gr_name;
    }
    TempDir dir;
    const std::string path = dir.path() + "/tessel.sock";
    auto environment = daemon_environment(path, "");
    environment["TESSEL_SOCKET_GROUP"] = setting;
    DaemonProcess daemon(environment);
    ASSERT_TRUE(daemon.wait_for("Tessel daemon started")) << daemon.log();

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, expected_group);

    if (::geteuid() != 0) GTEST_SKIP() << "changing users needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nobody->pw_gid, expected_group);
    // The socket is reached through the test's private directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    EXPECT_EQ(connect_as(nobody->pw_uid, nobody->pw_gid, {expected_group}, path), 0) << daemon.log();
    EXPECT_EQ(connect_as(nobody->pw_uid, nobody->pw_gid, {}, path), EACCES);

    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Groups, DaemonSocketAccess,
                         ::testing::Values(GroupCase{"TheDaemonsOwnGroup", false},
                                           GroupCase{"FromTesselSocketGroup", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonSocketAccessStartup, AnUnknownGroupIsOneLineAndStatusOne) {
    const std::string unknown = "tessel-no-such-group";
    ASSERT_EQ(::getgrnam(unknown.c_str()), nullptr);
    TempDir dir;
    auto environment = daemon_environment(dir.path() + "/tessel.sock", "");
    environment["TESSEL_SOCKET_GROUP"] = unknown;
    DaemonProcess daemon(environment);
    EXPECT_EQ(daemon.wait_exit(), 1);
    const auto lines = daemon.lines();
    ASSERT_EQ(lines.size(), 1u) << daemon.log();
    EXPECT_TRUE(is_log_line(lines[0])) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - Unknown group in TESSEL_SOCKET_GROUP: " + unknown)) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tessel.sock"));
}

}  // namespace
}  // namespace arbiter_test
