"""The error of a shard that could not be placed, reached or reloaded."""


class ShardError(RuntimeError):
    """A shard could not be placed, reached or reloaded; the message names it."""

    def __init__(self, shard: int, message: str) -> None:
        super().__init__(message)
        self.shard = shard
