#pragma once

#include <QString>

#include <cstdio>
#include <memory>

// The terminal the command-line programs run on: a terminal device on Linux, a console window on Windows.
namespace console {

// Whether `stream` is a terminal rather than a file, a pipe or a null device.
bool isTerminal(std::FILE *stream);

// Whether `stream` is a terminal that draws escape sequences (moves the cursor, clears lines) rather than showing
// them: every terminal on Linux; on Windows a console whose virtual terminal processing is on (OutputSetup turns it
// on where the console has it; Windows before 10 does not).
bool drawsEscapeSequences(std::FILE *stream);

// How many columns the terminal of `stream` shows; 0 when it is no terminal or does not say.
int columns(std::FILE *stream);

// How many rows the terminal of `stream` shows; 0 when it is no terminal or does not say.
int rows(std::FILE *stream);

// Ends the program at once, as a kill from outside would: nothing is cleaned up, no buffer is written.
[[noreturn]] void endAtOnce();

// One line of `input` without its line end; empty at the end of the input. On a console window the line is read as
// the console's characters; elsewhere as UTF-8. The raw copy is wiped before it is freed.
QString readLine(std::FILE *input);

// One line of a file or a pipe as UTF-8, read as readLine() does.
QString readUtf8Line(std::FILE *input);

// A program without a console window of its own (the desktop program on Windows) writes its help and messages to the
// console it was started from, if any. Nothing to do elsewhere.
void useParentConsole();

// For as long as an object of this class lives, the console shows what the program writes as it is meant: on
// Windows the console takes escape sequences as such (virtual terminal processing, for the station's live display),
// its output code page is UTF-8, and QuickEdit is off (a click in the window would otherwise hold every write, and so
// the program, until a key is pressed). What the console had before comes back at the end. Nothing to do elsewhere.
class OutputSetup {
public:
    OutputSetup();
    ~OutputSetup();
    OutputSetup(const OutputSetup &) = delete;
    OutputSetup &operator=(const OutputSetup &) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

// Echo is off on the terminal `input` for as long as an object of this class lives. Echo comes back on every way
// out: the end of the object, Ctrl-C and the other ending signals (on Windows, Ctrl-C, Ctrl-Break and the console
// window being closed); on Linux Ctrl-Z gives the shell its echo back, and `fg` turns it off again. Nothing happens
// when `input` is no terminal.
class EchoOff {
public:
    explicit EchoOff(std::FILE *input);
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

} // namespace console
