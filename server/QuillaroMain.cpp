#include <cstdio>

int main()
{
    std::fputs("Quillaro: the server is not functional yet.\n", stderr);
    return 1;
}
