// Lists a new folder on the file system the tests' run roots live on, as the
// upgrade folder scan does. Passes natively; a 32-bit program under qemu-user
// on a 64-bit kernel gets the directory offsets the kernel gives 64-bit
// programs (ext4 hands 32-bit callers 32-bit ones), which the classic 32-bit
// readdir cannot hold: it fails with EOVERFLOW, and so does the probe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main()
{
    const char* base = getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/readdir_probe.XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    const std::string file = path + "/entry";
    FILE* fp = fopen(file.c_str(), "w");
    if (fp == nullptr) {
        perror("fopen");
        return 2;
    }
    fclose(fp);
    bool found = false;
    int err = 0;
    if (DIR* dir = opendir(path.c_str())) {
        errno = 0;
        for (const dirent* e = readdir(dir); e != nullptr; e = readdir(dir))
            found = found || strcmp(e->d_name, "entry") == 0;
        err = errno;
        closedir(dir);
    }
    unlink(file.c_str());
    rmdir(path.c_str());
    printf("readdir %s (%s)\n", found ? "lists the entry" : "misses the entry", strerror(err));
    return found ? 0 : 1;
}
