# Type stubs of the extension module _zorvadb_python.
#
# Parameter names and defaults are those of each method's text signature
# (the method tables in the module's .cc files); tests/python/test_stubs.py
# runs mypy's stubtest against the built module, so a method or argument
# added there without a line here fails that test. Dictionaries are
# dict[str, Any]: their keys are listed in each method's docstring.

from collections.abc import Sequence
from typing import Any, Protocol, SupportsFloat, SupportsIndex, TypeAlias, final

__all__ = [
    "ZorvaDB",
    "RecallResult",
    "SearchResult",
    "CognitionStream",
    "StreamAlertPy",
    "TrajectoryTracker",
    "PainRegistry",
]

# A vector: anything with a length whose items by index are numbers, which
# is what the module reads (a str's items are not). A one-dimensional numpy
# array, array.array or memoryview of float32 or float64 is read from its
# buffer at once. A protocol rather than Sequence[float] or Buffer: numpy
# arrays are neither for mypy on Python 3.11 (numpy declares __buffer__
# only for 3.12), and it needs no typing_extensions or numpy.
class _FloatSequence(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat | SupportsIndex: ...

_Vector: TypeAlias = _FloatSequence
_Dict: TypeAlias = dict[str, Any]

@final
class ZorvaDB:
    def __new__(
        cls,
        data_dir: str,
        embedding_provider: str | None = None,
        embedding_api_key: str | None = None,
        embedding_model: str | None = None,
        dimension: int | None = None,
    ) -> ZorvaDB: ...
    def store(
        self,
        content: str,
        memory_type: str,
        embedding: _Vector | None = None,
        agent_id: str | None = None,
        tags: Sequence[str] | None = None,
        created_at: int | None = None,
    ) -> str: ...
    def recall(self, query: str) -> RecallResult: ...
    def search(self, embedding: _Vector, k: int) -> list[SearchResult]: ...
    def search_text(
        self,
        query: str,
        k: int = 10,
        tags: Sequence[str] | None = None,
        after: int | None = None,
        before: int | None = None,
    ) -> list[SearchResult]: ...
    def search_multi(
        self,
        queries: Sequence[str],
        k: int = 10,
        tags: Sequence[str] | None = None,
        before: int | None = None,
    ) -> list[SearchResult]: ...
    def search_expanded(
        self,
        query: str,
        k: int = 10,
        provider: str | None = None,
        tags: Sequence[str] | None = None,
        tags_or: bool | None = None,
        before: int | None = None,
    ) -> list[SearchResult]: ...
    def relate(
        self,
        source: str,
        target: str,
        edge_type: str,
        weight: float,
        valid_from: int | None,
        valid_until: int | None,
    ) -> None: ...
    def forget(self, memory_id: str) -> None: ...
    def get_memory(self, memory_id: str) -> _Dict: ...
    def ingest(
        self, conversation: str, provider: str | None = None, agent_id: str | None = None
    ) -> _Dict: ...
    def extract(self, conversation: str, provider: str | None = None) -> list[_Dict]: ...
    def store_extracted(
        self, memories: Sequence[_Dict], agent_id: str | None = None
    ) -> _Dict: ...
    def consolidate(self, min_memories: int) -> list[str]: ...
    def resolve_states(self) -> int: ...
    def resolve_entities(self) -> int: ...
    def build_communities(self) -> list[str]: ...
    def process_turn(
        self,
        user_message: str,
        assistant_response: str | None = None,
        turn_id: int = 0,
        project_context: str | None = None,
        agent_id: str | None = None,
        session_id: str | None = None,
        user_id: str | None = None,
    ) -> _Dict: ...
    def close(self) -> None: ...
    def rebuild_indexes(self) -> int: ...
    def needs_enrichment(self) -> bool: ...
    def last_enrichment_turn(self) -> int: ...
    def request_enrichment(self) -> None: ...
    def enrichment_candidates(self) -> list[_Dict]: ...
    def mark_enrichment_complete(self, turn_id: int) -> None: ...
    def link_entities(self) -> _Dict: ...
    def entity_memories(self) -> list[_Dict]: ...
    def run_enrichment(
        self,
        provider: str | None = None,
        current_turn: int = 0,
        skip_extraction: bool = False,
    ) -> _Dict: ...

# The result classes are made only by ZorvaDB and CognitionStream methods;
# calling them raises TypeError.
@final
class RecallResult:
    @property
    def text(self) -> str: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def memory_count(self) -> int: ...

@final
class SearchResult:
    @property
    def id(self) -> str: ...
    @property
    def score(self) -> float: ...

@final
class CognitionStream:
    def __new__(cls, buffer_size: int | None = None) -> CognitionStream: ...
    def feed_token(self, token: str) -> None: ...
    def check_alerts(self, known_facts: Sequence[tuple[str, str]]) -> list[StreamAlertPy]: ...
    def drain_buffer(self) -> str: ...

@final
class StreamAlertPy:
    @property
    def alert_type(self) -> str: ...
    @property
    def memory_id(self) -> str: ...
    @property
    def message(self) -> str: ...

@final
class TrajectoryTracker:
    def __new__(cls, max_turns: int | None = None) -> TrajectoryTracker: ...
    def record_turn(self, topic: str, decision_state: str, open_questions: Sequence[str]) -> None: ...
    def get_resume_context(self) -> str | None: ...
    def predict_next_topics(self) -> list[str]: ...

@final
class PainRegistry:
    def __new__(cls, max_warnings: int | None = None) -> PainRegistry: ...
    def record_pain(
        self, memory_id: str, intensity: float, triggers: Sequence[str], description: str
    ) -> None: ...
    def check_triggers(self, keywords: Sequence[str]) -> str: ...
