// Command line of velmor: the mode word and the option pairs.
#pragma once

enum field_kind { kF64, kI32, kI64 };

// One option: its name on the command line, the kind of its g_par field
// and that field.
struct option_def {
    const char* name;
    field_kind kind;
    void* field;
};

// The 22 options in the order names are compared; *count gets their number.
// The documentation's option table is checked against it.
const option_def* option_table(int* count);

// Mode word and option pairs into g_par; sets the two mode flags. A bad
// command line prints the usage line or "option inconnue : %s\n", status 2.
void parse_command_line(int argc, char** argv, int* fairing, int* draping);
