/** One line of what went wrong, in the card: cut with an ellipsis, whole on hover. */
export function Notice({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" title={text} className="truncate px-1 text-xs font-medium text-destructive">
      {text}
    </p>
  );
}
