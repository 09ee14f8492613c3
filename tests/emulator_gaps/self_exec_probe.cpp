// Starts its own program again, as the death tests do (gtest's "threadsafe"
// style runs the test program anew for the statement that must die). Passes
// natively; under a user-mode emulator with no handler for the program's
// machine on the host the kernel cannot run it ("Exec format error") and the
// probe fails, which is what its test there expects.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc > 1)
        return 0; // the program started again
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        char again[] = "again";
        char* args[] = {argv[0], again, nullptr};
        execv(argv[0], args);
        fprintf(stderr, "cannot start %s again: %s\n", argv[0], strerror(errno));
        _exit(1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 2;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
