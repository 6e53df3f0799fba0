// The mount table the folder browser reads: parsing mountinfo lines, the drive list and which paths lie
// on a network file system.
#include "platform/files/MountTable.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
namespace mount_table_test {
using vantorel::platform::MountTable;

namespace {

// Lines in mountinfo form: the optional fields before " - " vary in number, then come the type and
// the source. "\040" stands for a space in the mount point. Entry 33 repeats /boot/efi. The broken
// line sits before a valid one, so parsing must carry on past it.
const char* const kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:22 / /sys rw - sysfs sysfs rw\n"
    "25 22 0:5 / /dev rw - devtmpfs udev rw\n"
    "26 22 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n"
    "27 25 0:25 / /dev/shm rw - tmpfs tmpfs rw\n"
    "28 22 0:40 / /srv/nfs rw - nfs4 server:/export rw\n"
    "29 22 0:41 / /mnt/share rw - cifs //server/share rw\n"
    "30 22 0:42 / /mnt/ssh rw - fuse.sshfs user@host: rw\n"
    "31 22 0:43 / /mnt/bind rw - fuse.bindfs /data rw\n"
    "32 22 8:17 / /media/usb\\040stick rw - exfat /dev/sdb1 rw\n"
    "33 22 8:2 / /boot/efi rw - vfat /dev/sda2 rw\n"
    "34 28 8:3 / /srv/nfs/local rw - ext4 /dev/sda3 rw\n"
    "35 22 0:44 / /var/lib/docker/overlay rw - overlay overlay rw\n"
    "broken line\n"
    "36 22 0:45 / /mnt/s3 rw master:2 - fuse.s3fs s3fs rw\n";

TEST(MountTableTest, DriveListIsRootThenBlockDevicesAndSharesOnceInTableOrder) {
    const MountTable table = MountTable::parse(kTable);
    // These are the root, mounts whose source is a /dev device, and network mounts, in table
    // order. /proc, /sys, /dev, /dev/shm, the bindfs and overlay mounts are left out. The repeated
    // /boot/efi appears once, and the USB mount point is shown with its space decoded.
    const std::vector<std::string> expected{"/",          "/boot/efi", "/srv/nfs",        "/mnt/share",
                                            "/mnt/ssh",   "/media/usb stick", "/srv/nfs/local", "/mnt/s3"};
    EXPECT_EQ(table.drives(), expected);
    // Without a table (an unreadable file) only the root remains, and everything is local.
    const MountTable empty = MountTable::read("/nonexistent/mountinfo");
    EXPECT_EQ(empty.drives(), std::vector<std::string>{"/"});
    EXPECT_FALSE(empty.isOnNetworkMount("/srv/nfs"));
}

TEST(MountTableTest, TheDeepestMountDecidesWhetherAPathIsOnTheNetwork) {
    const MountTable table = MountTable::parse(kTable);
    struct Case {
        const char* path;
        bool network;
    };
    // The longest matching mount point wins: ext4 at /srv/nfs/local overrides the nfs4 mount above
    // it. "/srv/nfsx" only shares a string prefix with "/srv/nfs", not a path component.
    const Case cases[] = {
        {"/", false},
        {"/home/user", false},
        {"/srv/nfs", true},
        {"/srv/nfs/music", true},
        {"/srv/nfs/local", false},       // a local disk mounted inside the share
        {"/srv/nfs/local/x", false},
        {"/srv/nfsx", false},            // whole components only
        {"/mnt/share/a", true},
        {"/mnt/ssh", true},
        {"/mnt/s3/bucket", true},
        {"/mnt/bind/a", false},          // a fuse mount that is no network file system
        {"/proc/self", false},
        {"/dev/shm", false},
        {"/media/usb stick/a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(table.isOnNetworkMount(c.path), c.network) << c.path;
}

TEST(MountTableTest, NetworkTypes) {
    // A fuse type counts as network only by its subtype after "fuse.".
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "glusterfs", "fuse.sshfs", "fuse.s3fs",
                             "fuse.rclone"}) {
        EXPECT_TRUE(MountTable::isNetworkType(type)) << type;
    }
    // "nfsd" begins with "nfs" yet is not a network type, so a type is not matched by prefix.
    // Neither plain "fuse" nor "fuseblk" counts.
    for (const char* type : {"ext4", "xfs", "btrfs", "vfat", "proc", "sysfs", "cgroup2", "devtmpfs", "tmpfs",
                             "overlay", "fuse", "fuse.bindfs", "fuseblk", "nfsd"}) {
        EXPECT_FALSE(MountTable::isNetworkType(type)) << type;
    }
}

TEST(MountTableTest, CurrentReadsTheReplacementFileUntilRestored) {
    vantorel::test::TemporaryFolder folder;
    const std::string fixture = folder.file("mountinfo");
    std::ofstream(fixture) << "40 1 0:50 / /only/here rw - nfs4 host:/x rw\n";
    // The replacement source is process-wide state. It must be reset with an empty string before
    // the test ends, or later calls to current() would keep reading the fixture.
    MountTable::setSourceForTesting(fixture);
    EXPECT_TRUE(MountTable::current().isOnNetworkMount("/only/here/a"));
    MountTable::setSourceForTesting("");
    // The kernel's own table always holds the root.
    const MountTable kernel = MountTable::current();
    EXPECT_FALSE(kernel.mounts().empty());
    // The fixture's mount is gone after the reset, so current() reads its source again on each
    // call.
    EXPECT_FALSE(kernel.isOnNetworkMount("/only/here/a"));
}

} // namespace

} // namespace mount_table_test
} // namespace
