// kestrune-sync: the command-line face of the engine.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kestrune-sync %s build %s\n", KESTRUNE_VERSION, KESTRUNE_BUILD);
        return 0;
    }
    std::printf("kestrune-sync %s build %s\n"
                "So far Kestrune has its engine foundation: the log core, event ports, the TCP transport and the\n"
                "protocol stream. Transfers come next.\n",
        KESTRUNE_VERSION, KESTRUNE_BUILD);
    return argc > 1 ? 2 : 0;
}
