// get_name.cpp - the device's name: the first word of the first line that the fixed
// shell pipeline prints from the Wi-Fi configuration.
#include "pellsorn.h"

int first_word(const char *line, char *buf, int cap)
{
    const char *word = line + strspn(line, WORD_DELIMITERS);
    size_t len = strcspn(word, WORD_DELIMITERS);
    if (len == 0)
        return NAME_ERR_NO_WORD;
    // Cut to the caller's capacity, as a "%s" format would; no capacity, nothing written.
    if (cap <= 0)
        return NAME_OK;
    if (len > (size_t)cap - 1)
        len = (size_t)cap - 1;
    memcpy(buf, word, len);
    buf[len] = '\0';
    return NAME_OK;
}

int get_name(char *buf, int cap)
{
    FILE *pipe = popen(NAME_COMMAND, "r");
    if (pipe == NULL) {
        DIAG_ERRNO("get_name");
        return NAME_ERR_START;
    }

    char line[NAME_LINE_SIZE];
    int result = NAME_OK;
    if (fgets(line, sizeof line, pipe) == NULL) {
        DIAG_TEXT("get_name", "fget fail !!\n");
        result = NAME_ERR_NO_LINE;
    } else if (first_word(line, buf, cap) != NAME_OK) {
        DIAG_TEXT("get_name", "can't find \"\\t \\n\" !!\n");
        result = NAME_ERR_NO_WORD;
    }
    // Waits for the shell; later lines are discarded and its exit status does not matter.
    (void)pclose(pipe);
    return result;
}
