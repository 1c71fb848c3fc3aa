#include <cstdio>

int main()
{
    std::fputs("QuillaroAdmin: the administration server is not functional yet.\n", stderr);
    return 1;
}
