#include "app/application.h"

int main() { return kestrone::app::start_application(); }
