/* pelago-tie: the sentinel of a process group the shell starts (see
 * spawn_hidden in process.cpp). It holds nothing but the lifeline on its
 * standard input, a pipe whose write end only the shell holds, and ends its
 * whole group once that reads end of file: the kernel closes the pipe when the
 * shell ends, however it ends. A program of its own rather than a bare copy
 * of the shell: a copy keeps, page by page, every page the shell writes after
 * the fork, tens of megabytes in time; this one needs a few pages. */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

int main(void) {
    char byte;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &byte, 1);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    kill(0, SIGKILL);
    return 0;
}
