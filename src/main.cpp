/*
 * Entry point: passes the command line to app::run.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { vantrel::app::run(argc, argv); }
