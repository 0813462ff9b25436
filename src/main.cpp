#include "lib/app.hpp"

int main() { return bridge::app::run(); }
