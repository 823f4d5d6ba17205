#include "client/client.h"

int main(int argc, char** argv) { return vardok::client::run(argc, argv); }
