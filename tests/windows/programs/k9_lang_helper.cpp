// Prints the language the patcher would choose when started from this program's folder
// ("loca.cfg" beside it, then the user's locale).
#include "i18n/i18n.h"

#include <iostream>

int main() {
    std::cout << k9::detect_lang() << std::endl;
    return 0;
}
