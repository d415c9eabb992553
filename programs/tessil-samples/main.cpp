// tessil-samples [--ready-fd N]: hosts the sample services echo, settings and launcher.
#include <span>
#include <string>

#include "samples/samples.h"
#include "tessil/service/host_program.h"

int main(int argc, char* argv[]) {
  return tessil::runHostProgram(
      argc, argv,
      {.name = "tessil-samples",
       .addServices = [](tessil::ServiceHost& host, std::span<char* const>, std::string*) -> tessil::Status {
         return tessil::samples::registerSamples(host);
       }});
}
