/*
 * Builds a small exFAT image in a scratch folder and mounts it, so that tests can work where
 * "Probe" and "PROBE" are one file. The constructor checks one requirement after another and stops
 * at the first that fails, keeping the reason for missing(). A test must find that string empty
 * before using path() or file(), which return paths even when nothing is mounted. The destructor
 * undoes as much as was set up.
 */
#pragma once

// A folder that ignores case, as on an SD card: an exFAT file system in a
// file, mounted on a loop device, by the kernel's exfat driver where there is
// one and by exfat-fuse otherwise. Needs root, a loop device and either
// driver; `missing` says why there is none.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/file_protections.h"
#include "support/temp_folder.h"

namespace quor::test {

class CaseInsensitiveFolder {
public:
    CaseInsensitiveFolder() {
#ifdef QUOR_BATCH_EMULATED
        missing_ = "quor-batch runs in an emulator here, where a mounted card is not worth the wait";
        return;
#endif
        if (::geteuid() != 0) {
            missing_ = "needs root to mount an exFAT file system";
            return;
        }
        if (!std::filesystem::exists("/usr/sbin/mkfs.exfat")) {
            missing_ = "needs mkfs.exfat (exfatprogs)";
            return;
        }
        image_ = scratch_.file("card.img");
        mount_ = scratch_.path() / "card";
        std::filesystem::create_directory(mount_);
        // resize_file needs an existing file, so the temporary ofstream creates it first. The size
        // is 32 * 1024 * 1024 = 33554432 bytes.
        std::filesystem::resize_file((std::ofstream(image_), image_), 32 << 20);
        if (!run_tool({"/usr/sbin/mkfs.exfat", image_})) {
            missing_ = "mkfs.exfat failed";
            return;
        }
        // Here mount sets up the loop device itself, so loop_ stays empty. If this mount fails,
        // exfat-fuse is still tried.
        if (kernel_has_exfat() && run_tool({"/usr/bin/mount", "-t", "exfat", "-o", "loop", image_, mount_.string()})) {
            mounted_ = true;
            check_case();
            return;
        }
        const std::string device_list = scratch_.file("loop");
        if (!std::filesystem::exists("/usr/sbin/mount.exfat-fuse") || !std::filesystem::exists("/dev/fuse")) {
            missing_ = "the kernel has no exfat driver and exfat-fuse (or /dev/fuse) is missing";
            return;
        }
        // losetup prints the device it picked; the name is read back from device_list for mounting
        // and for detaching later.
        if (!run_tool({"/usr/sbin/losetup", "-f", "--show", image_}, device_list)) {
            missing_ = "no loop device can be set up";
            return;
        }
        std::ifstream(device_list) >> loop_;
        if (!run_tool({"/usr/sbin/mount.exfat-fuse", loop_, mount_.string()})) {
            missing_ = "exfat-fuse cannot mount here";
            return;
        }
        mounted_ = true;
        check_case();
    }
    ~CaseInsensitiveFolder() {
        // Unmounting comes before detaching, since a mounted device is still in use. scratch_ is
        // destroyed only after this body.
        if (mounted_) run_tool({"/usr/bin/umount", mount_.string()});
        if (!loop_.empty()) run_tool({"/usr/sbin/losetup", "-d", loop_});
    }
    CaseInsensitiveFolder(const CaseInsensitiveFolder&) = delete;
    CaseInsensitiveFolder& operator=(const CaseInsensitiveFolder&) = delete;

    const std::string& missing() const { return missing_; }
    const std::filesystem::path& path() const { return mount_; }
    std::string file(const std::string& name) const { return (mount_ / name).string(); }

private:
    void check_case() {
        std::ofstream(file("Probe")) << "probe";
        // mounted_ stays true, so a folder that fails this check is still unmounted.
        if (!std::filesystem::exists(file("PROBE"))) missing_ = "the mounted exFAT folder does not ignore case";
        std::filesystem::remove(file("Probe"));
    }

    static bool kernel_has_exfat() {
        std::ifstream filesystems("/proc/filesystems");
        for (std::string line; std::getline(filesystems, line);)
            if (line.ends_with("\texfat")) return true;
        return false;
    }

    TempFolder scratch_;
    std::string image_;
    std::filesystem::path mount_;
    std::string loop_;
    bool mounted_ = false;
    std::string missing_;
};

}  // namespace quor::test
