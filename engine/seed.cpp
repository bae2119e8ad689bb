// (filled by the engine)
