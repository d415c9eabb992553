# The Cap'n Proto peer's interface: the same four calls as every other peer's echo server.
@0xa35175af179d4626;

interface Echo {
  echo @0 (number :Int32, text :Text) -> (number :Int32, text :Text);
  slowEcho @1 (number :Int32, text :Text) -> (number :Int32, text :Text);
  bytes @2 () -> (bytes :Data);
  # The region travels as a capability that carries its descriptor.
  memory @3 () -> (region :Region);
}

interface Region {}
