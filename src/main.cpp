#include "app/application.h"

int main() { kestrone::app::start_application(); }
