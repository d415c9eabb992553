// The plain call of the benchmarks (an int32 and a short string, echoed) as the interface tessil.bench.IEcho
// (typed_echo.tsi), served and called two ways that put the same bytes on the wire: through the code
// tessil-interface generates, and by hand.
#pragma once

#include "tessil/quarn.h"
#include "typed_echo_interface.h"

namespace typed_echo {

/// The names object_host gives the two services.
inline constexpr char kHandWritten[] = "bench.typed_echo";
inline constexpr char kGenerated[] = "bench.generated_echo";

/// The service written by hand: it reads the token and the arguments and writes the record, as the generated
/// dispatch does.
tessil::sp<tessil::IQuarn> makeHandWrittenService();
/// The service derived from the generated base class.
tessil::sp<tessil::IQuarn> makeGeneratedService();

/// Calls echo(5, "hello") by hand and checks the reply.
tessil::Status callHandWritten(const tessil::sp<tessil::IQuarn>& service);
/// Calls echo(5, "hello") through the generated proxy and checks the result.
tessil::Status callGenerated(const tessil::bench::IEchoProxy& proxy);

}  // namespace typed_echo
